#pragma once
// The Turkish texts the desktop side sends to the page, in one place. Tests compare against these
// names instead of retyping the words; texts_test pins the wording itself.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace desktop {

// ---- indexes and jobs ----

// Answered by every read of a volume that has no index file yet.
inline constexpr const char* kNoIndexMessage = "Bu klasör için henüz tarama indeksi yok. Yeniden tara ile oluştur.";
// A read that met a damaged index file; the file was set aside (never deleted) where it could be.
inline constexpr const char* kDamagedIndexMessage =
    "Bu klasörün tarama indeksi bozuk ve okunamıyor. Yeniden tara ile yenisi oluşturulur.";
inline std::string index_damaged_text(std::string_view where) {
  return fmt::format(
      "Bu klasörün tarama indeksi bozuk ve okunamıyor; silinmeden bir kenara kondu: {}. Yeniden tara ile yenisi "
      "oluşturulur.",
      where);
}
// A hash job asked for before the volume's first scan.
inline constexpr const char* kIndexNeededMessage = "Önce tarama indeksi gerekli (Yeniden tara).";
// The same for the assistant, whose user does not see the rescan button.
inline constexpr const char* kHashNeedsIndexMessage = "Önce tarama indeksi gerekli.";
// A scan's progress while the folder's size is still being estimated.
inline constexpr const char* kEstimatingMessage = "klasör boyutu hesaplanıyor…";
// A scan's progress while its volume's index file is made anew.
inline constexpr const char* kResettingMessage = "tarama indeksi yenileniyor (diskteki dosyalara dokunulmaz)…";
// A scan job cancelled before its walk began, or while its size was being estimated.
inline constexpr const char* kScanStoppedBeforeStartMessage = "iptal · tarama başlamadan durduruldu";
inline constexpr const char* kEstimateStoppedMessage = "iptal · boyut hesabı durduruldu";

// The last message of a scan job that ended, was cancelled, or failed.
inline std::string scan_job_done_text(std::uint64_t files, std::uint64_t dirs, std::uint64_t errors) {
  return fmt::format("tamam · {} dosya · {} klasör · {} hata", files, dirs, errors);
}
inline std::string scan_job_cancelled_text(std::uint64_t files, std::uint64_t errors) {
  return fmt::format("iptal · {} dosya · {} hata", files, errors);
}
inline std::string job_failed_text(std::string_view error) { return fmt::format("hata: {}", error); }
// A scan job's own last status line when it was cancelled and the index from before it stays in use.
inline std::string scan_job_cancelled_kept_text(std::uint64_t files) {
  return fmt::format("iptal · önceki tarama indeksi korundu · {} dosya okunmuştu", files);
}
// Why a scan ended when the data folder's disk filled while it wrote its index; with an index from
// before, that one is still in use.
inline constexpr const char* kScanDiskFullMessage =
    "Veri klasörünün diski dolu; tarama indeksi yazılamadı. Yer açtıktan sonra yeniden tarayın.";
inline constexpr const char* kScanDiskFullKeptMessage =
    "Veri klasörünün diski dolu; yeni tarama indeksi yazılamadı. Önceki tarama indeksi korundu; yer açtıktan "
    "sonra yeniden tarayın.";

// ---- the data folder's disk ----

// A write the data folder's disk cannot take: it is full, or read-only.
inline constexpr const char* kDiskFullMessage =
    "Veri klasörünün diski dolu; değişiklik kaydedilemedi. Yer açtıktan sonra yeniden deneyin.";
inline constexpr const char* kReadOnlyDiskMessage = "Veri klasörü salt okunur; değişiklik kaydedilemedi.";

// Start-up notices.
inline constexpr const char* kDiskFullNoticeTitle = "Disk dolu";
inline std::string disk_full_notice_text(std::string_view dir) {
  return fmt::format(
      "Veri klasörünün diski dolu ({}). Varnholme yalnızca okuma için açıldı: listeler çalışır, değişiklikler yer "
      "açılana kadar kaydedilemez.",
      dir);
}
inline constexpr const char* kReadOnlyNoticeTitle = "Veri klasörü salt okunur";
inline std::string read_only_notice_text(std::string_view dir) {
  return fmt::format(
      "Veri klasörüne ({}) yazılamıyor. Varnholme yalnızca okuma için açıldı: listeler çalışır, değişiklikler "
      "kaydedilemez.",
      dir);
}
inline constexpr const char* kRegistrySetAsideTitle = "Kayıt dosyası okunamadı";
inline std::string registry_set_aside_text(std::string_view where) {
  return fmt::format(
      "registry.db okunamadı ve silinmeden bir kenara kondu: {}. Varnholme yeni, boş bir kayıtla açıldı; "
      "klasörleri yeniden ekleyebilirsiniz.",
      where);
}
inline std::string registry_unreadable_text(std::string_view where) {
  return fmt::format(
      "{} okunamadı; veri klasörüne yazılamadığı için bir kenara da konamadı. Varnholme boş bir kayıtla, yalnızca "
      "okuma için açıldı: klasörler listelenmez, değişiklikler kaydedilemez. Diske yeniden yazılabildiğinde "
      "Varnholme'u yeniden başlatın; dosya o zaman silinmeden bir kenara konur.",
      where);
}
inline constexpr const char* kRegistryCompanionSetAsideTitle = "Kayıt dosyasının yanında bir engel vardı";
inline std::string registry_companion_set_aside_text(std::string_view name, std::string_view where) {
  return fmt::format(
      "{} bir dosya değildi (bir klasör, FIFO ya da bağlantı) ve silinmeden bir kenara kondu: {}. Kayıt "
      "olduğu gibi açıldı.",
      name, where);
}
inline constexpr const char* kIndexSetAsideTitle = "Tarama indeksi okunamadı";
inline std::string index_set_aside_text(std::string_view where) {
  return fmt::format(
      "Bir klasörün tarama indeksi okunamadı ve silinmeden bir kenara kondu: {}. Yeniden tara ile yenisi "
      "oluşturulur.",
      where);
}

// ---- the assistant ----

inline constexpr std::string_view kEmptyAnswerText = "(boş yanıt)";
inline constexpr std::string_view kRoundLimitText = "Araç turu limiti aşıldı; lütfen soruyu daraltın.";
inline constexpr const char* kChatPreparingMessage = "İstek hazırlanıyor…";
inline constexpr const char* kChatModelWorkingMessage = "Model yanıt üretiyor…";
inline constexpr const char* kChatCancelledMessage = "Yanıt iptal edildi.";

inline std::string chat_tool_running_text(std::string_view tool) { return fmt::format("Araç çalışıyor: {}", tool); }
inline std::string chat_tool_failed_text(std::string_view tool, std::string_view reason) {
  return fmt::format("{} başarısız: {}", tool, reason);
}

}  // namespace desktop
