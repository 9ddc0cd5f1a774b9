/*
 * Pins the Turkish wording that the page shows. Each row pairs a constant, or the result of a
 * function that fills values into a sentence, with the full text expected, and one loop compares
 * them all. A wording change in the texts header therefore has to be repeated here by hand, which
 * makes it a deliberate step.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "desktop/app/texts.hpp"

// The one place the page's wording is spelled out letter by letter; every other test uses the names.
TEST(Texts, ReadExactlyAsThePageShowsThem) {
  // `got` is an owning string, so constants and texts built by a function fit the same field and
  // the built ones outlive their temporaries; `want` can be a view because it points at a literal.
  // Long texts are split into adjacent literals that the compiler joins without a separator, so
  // the space at the end of a piece is part of the sentence. The sample numbers differ within a
  // row so that swapped arguments show: 120 files, 14 folders and 0 errors must land in that
  // order.
  struct Case {
    std::string_view name;
    std::string got;
    std::string_view want;
  } cases[] = {
      {"no index", desktop::kNoIndexMessage, "Bu klasör için henüz tarama indeksi yok. Yeniden tara ile oluştur."},
      {"index needed", desktop::kIndexNeededMessage, "Önce tarama indeksi gerekli (Yeniden tara)."},
      {"hash needs index", desktop::kHashNeedsIndexMessage, "Önce tarama indeksi gerekli."},
      {"estimating", desktop::kEstimatingMessage, "klasör boyutu hesaplanıyor…"},
      {"resetting", desktop::kResettingMessage, "tarama indeksi yenileniyor (diskteki dosyalara dokunulmaz)…"},
      {"stopped before start", desktop::kScanStoppedBeforeStartMessage, "iptal · tarama başlamadan durduruldu"},
      {"estimate stopped", desktop::kEstimateStoppedMessage, "iptal · boyut hesabı durduruldu"},
      {"scan done", desktop::scan_job_done_text(120, 14, 0), "tamam · 120 dosya · 14 klasör · 0 hata"},
      {"scan cancelled", desktop::scan_job_cancelled_text(5, 1), "iptal · 5 dosya · 1 hata"},
      {"job failed", desktop::job_failed_text("not found: volume 3"), "hata: not found: volume 3"},
      {"scan cancelled, index kept", desktop::scan_job_cancelled_kept_text(5),
       "iptal · önceki tarama indeksi korundu · 5 dosya okunmuştu"},
      {"scan disk full", desktop::kScanDiskFullMessage,
       "Veri klasörünün diski dolu; tarama indeksi yazılamadı. Yer açtıktan sonra yeniden tarayın."},
      {"scan disk full, index kept", desktop::kScanDiskFullKeptMessage,
       "Veri klasörünün diski dolu; yeni tarama indeksi yazılamadı. Önceki tarama indeksi korundu; yer açtıktan "
       "sonra yeniden tarayın."},
      {"disk full", desktop::kDiskFullMessage,
       "Veri klasörünün diski dolu; değişiklik kaydedilemedi. Yer açtıktan sonra yeniden deneyin."},
      {"read-only disk", desktop::kReadOnlyDiskMessage, "Veri klasörü salt okunur; değişiklik kaydedilemedi."},
      {"disk full notice", desktop::disk_full_notice_text("/d"),
       "Veri klasörünün diski dolu (/d). Varnholme yalnızca okuma için açıldı: listeler çalışır, değişiklikler yer "
       "açılana kadar kaydedilemez."},
      {"read-only notice", desktop::read_only_notice_text("/d"),
       "Veri klasörüne (/d) yazılamıyor. Varnholme yalnızca okuma için açıldı: listeler çalışır, değişiklikler "
       "kaydedilemez."},
      {"registry set aside", desktop::registry_set_aside_text("/d/registry.db.damaged-1"),
       "registry.db okunamadı ve silinmeden bir kenara kondu: /d/registry.db.damaged-1. Varnholme yeni, boş bir "
       "kayıtla açıldı; klasörleri yeniden ekleyebilirsiniz."},
      {"index set aside", desktop::index_set_aside_text("/d/7.db.damaged-1"),
       "Bir klasörün tarama indeksi okunamadı ve silinmeden bir kenara kondu: /d/7.db.damaged-1. Yeniden tara ile "
       "yenisi oluşturulur."},
      {"registry unreadable", desktop::registry_unreadable_text("/d/registry.db"),
       "/d/registry.db okunamadı; veri klasörüne yazılamadığı için bir kenara da konamadı. Varnholme boş bir "
       "kayıtla, yalnızca okuma için açıldı: klasörler listelenmez, değişiklikler kaydedilemez. Diske yeniden "
       "yazılabildiğinde Varnholme'u yeniden başlatın; dosya o zaman silinmeden bir kenara konur."},
      {"registry companion title", desktop::kRegistryCompanionSetAsideTitle,
       "Kayıt dosyasının yanında bir engel vardı"},
      {"registry companion set aside",
       desktop::registry_companion_set_aside_text("registry.db-wal", "/d/registry.db-wal.damaged-1"),
       "registry.db-wal bir dosya değildi (bir klasör, FIFO ya da bağlantı) ve silinmeden bir kenara kondu: "
       "/d/registry.db-wal.damaged-1. Kayıt olduğu gibi açıldı."},
      {"damaged index", desktop::kDamagedIndexMessage,
       "Bu klasörün tarama indeksi bozuk ve okunamıyor. Yeniden tara ile yenisi oluşturulur."},
      {"damaged index set aside", desktop::index_damaged_text("/d/7.db.damaged-1"),
       "Bu klasörün tarama indeksi bozuk ve okunamıyor; silinmeden bir kenara kondu: /d/7.db.damaged-1. Yeniden "
       "tara ile yenisi oluşturulur."},
      {"empty answer", std::string(desktop::kEmptyAnswerText), "(boş yanıt)"},
      {"round limit", std::string(desktop::kRoundLimitText), "Araç turu limiti aşıldı; lütfen soruyu daraltın."},
      {"preparing", desktop::kChatPreparingMessage, "İstek hazırlanıyor…"},
      {"model working", desktop::kChatModelWorkingMessage, "Model yanıt üretiyor…"},
      {"cancelled", desktop::kChatCancelledMessage, "Yanıt iptal edildi."},
      {"tool running", desktop::chat_tool_running_text("propose_draft"), "Araç çalışıyor: propose_draft"},
      {"tool failed", desktop::chat_tool_failed_text("shell", "tool denied: shell"),
       "shell başarısız: tool denied: shell"},
  };
  // The table is walked to its end even when a row differs, so one run lists every text that has
  // changed.
  for (const auto& c : cases) {
    // The name is put into the failure message, since two long sentences that differ in one letter
    // are hard to place otherwise.
    SCOPED_TRACE(c.name);
    // The comparison is byte for byte. The single character "…" doesn't equal three dots, and "ı"
    // doesn't equal "i", so both must be typed as the header has them.
    EXPECT_EQ(c.got, c.want);
  }
}
