#include "core/scan/scan_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

// The one place a scan's progress wording is spelled out letter by letter; other tests use the names.
TEST(ScanTexts, ReadExactlyAsThePageShowsThem) {
  struct Case {
    std::string_view name;
    std::string got;
    std::string_view want;
  } cases[] = {
      {"clearing", core::scan::kClearingMessage, "önceki tarama indeksi sıfırlanıyor (diskteki dosyalara dokunulmaz)…"},
      {"walking", core::scan::kWalkingMessage, "klasör okunuyor…"},
      {"done", core::scan::scan_done_text(2, 1, " · 1 okuma hatası"), "tamam · 2 dosya · 1 klasör · 1 okuma hatası"},
      {"done, nothing skipped", core::scan::scan_done_text(0, 0, ""), "tamam · 0 dosya · 0 klasör"},
      {"cancelled", core::scan::scan_cancelled_text(3, ""),
       "iptal · kısmi indeks · 3 dosya (dizin boyutları için yeniden tara)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}
