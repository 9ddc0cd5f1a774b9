#pragma once
// The Turkish progress texts of a scan, in one place (the desktop's own texts live in
// desktop/app/texts.hpp, which the engine cannot include). scan_texts_test pins the wording.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace core::scan {

inline constexpr const char* kClearingMessage = "önceki tarama indeksi sıfırlanıyor (diskteki dosyalara dokunulmaz)…";
inline constexpr const char* kWalkingMessage = "klasör okunuyor…";

// `suffix` is the stats' error_suffix (" · 1 okuma hatası" and the like) or empty.
inline std::string scan_done_text(std::uint64_t files, std::uint64_t dirs, std::string_view suffix) {
  return fmt::format("tamam · {} dosya · {} klasör{}", files, dirs, suffix);
}
inline std::string scan_cancelled_text(std::uint64_t files, std::string_view suffix) {
  return fmt::format("iptal · kısmi indeks · {} dosya{} (dizin boyutları için yeniden tara)", files, suffix);
}

}  // namespace core::scan
