#include "desktop/telemetry/telemetry.hpp"

namespace desktop::telemetry {

void track(const App& app, std::string_view, Props) {
  if (!app.state<Telemetry>()) return;
  // Sending is added with the telemetry service itself.
}

std::string count_bucket(std::uint64_t n) {
  if (n == 0) return "0";
  if (n < 10) return "1-9";
  if (n < 100) return "10-99";
  if (n < 1000) return "100-999";
  if (n < 10000) return "1k-10k";
  if (n < 100000) return "10k-100k";
  if (n < 1000000) return "100k-1m";
  return "1m+";
}

std::string bytes_bucket(std::uint64_t b) {
  if (b == 0) return "0";
  if (b < 100000000ull) return "<100MB";
  if (b < 1000000000ull) return "100MB-1GB";
  if (b < 10000000000ull) return "1-10GB";
  if (b < 100000000000ull) return "10-100GB";
  if (b < 1000000000000ull) return "100GB-1TB";
  return "1TB+";
}

std::string duration_bucket(std::uint64_t s) {
  if (s < 10) return "<10s";
  if (s < 60) return "10-60s";
  if (s < 300) return "1-5m";
  if (s < 1800) return "5-30m";
  return "30m+";
}

}  // namespace desktop::telemetry
