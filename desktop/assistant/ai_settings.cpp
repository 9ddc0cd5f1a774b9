/*
 * Keeps the model settings in a JSON file and the API key in the secret store, and joins the two
 * on load. A load parses the file, normalises the values and then looks the key up by the API root
 * derived from the base URL. A save runs its checks first, then changes the stored key, then
 * replaces the file, so input the checks reject changes neither. The page commands build on this
 * pair: one completes a missing key before saving, the others load the settings to reach or judge
 * an endpoint. Saves are serialised by one mutex.
 */
#include "desktop/assistant/ai_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "desktop/assistant/secret_store.hpp"
#include "desktop/bridge/args.hpp"
#include "desktop/telemetry/telemetry.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "varnholme/build_config.hpp"

namespace desktop::assistant {

namespace fs = std::filesystem;
using util::json;

namespace {

std::string trimmed(std::string_view s) { return std::string(util::trim_ws(s)); }

std::string trimmed_url(std::string_view s) {
  std::string_view url = util::trim_ws(s);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The host of the NIM base URL of the build settings.
std::string nim_host() {
  std::string_view url = varnholme::build::nim_base_url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  return util::ascii_lower(url);
}

// The API root a key is tagged with: the normalised base URL, else the trimmed text.
std::string key_root(std::string_view base_url) {
  // Storing and looking up a key both go through here, so they agree on the tag. A URL that cannot
  // be normalised still gets a tag instead of an error.
  auto root = llm::normalize_base_url(base_url);
  return root ? *root : trimmed_url(base_url);
}

// A key given in the environment stands in while none is stored (without a Secret Service none
// ever is). It is read when used and never written to the file or the store by a load or a save
// that keeps the key.
std::string env_key() { return trimmed(llm::api_key_from_env()); }

bool has_control(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, the bytes of a non-ASCII letter would be
  // negative and count as below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// ---- reading the file ----

std::expected<std::string, std::string> string_field(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(reason_invalid_type(v, "a string"));
}

std::expected<AiSettings, std::string> settings_from_object(const json& v, const DuplicateKeys& duplicates) {
  // The parsed object holds one value per name, so repeats can only be seen in this separate
  // record; the empty path selects the outermost object.
  const std::set<std::string>* dup = duplicates.at("");
  auto repeated = [&](const char* key) { return dup && dup->count(key) > 0; };
  // "host" is another name of "base_url".
  const bool has_base = v.contains("base_url"), has_host = v.contains("host");
  // Both names fill one field, so having the two together is reported just like a repeat of
  // either, under the name "base_url".
  if ((has_base && has_host) || repeated("base_url") || repeated("host"))
    return std::unexpected(reason_duplicate_field("base_url"));
  for (const char* key : {"api_key", "model", "provider"})
    if (repeated(key)) return std::unexpected(reason_duplicate_field(key));
  AiSettings s;
  struct Field {
    const char* key;
    std::string* out;
    bool required;
  };
  // The order of the rows decides which error is reported first. An optional field that is absent
  // stays empty, but one that is present must be a string, so null is refused.
  const Field fields[] = {{has_host ? "host" : "base_url", &s.base_url, true},
                          {"api_key", &s.api_key, false},
                          {"model", &s.model, true},
                          {"provider", &s.provider, false}};
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    if (it == v.end()) {
      if (f.required) return std::unexpected(reason_missing_field(f.key == std::string("host") ? "base_url" : f.key));
      continue;
    }
    auto text = string_field(*it);
    if (!text) return std::unexpected(text.error());
    *f.out = std::move(*text);
  }
  return s;
}

std::expected<AiSettings, std::string> settings_from_array(const json& v) {
  // The array form is positional and may omit only the provider: three elements leave it empty, to
  // be inferred on load, while two or five are errors.
  if (v.size() < 3) return std::unexpected(reason_invalid_length(v.size(), "struct AiSettings with 4 elements"));
  if (v.size() > 4) return std::unexpected(reason_invalid_length(v.size(), "fewer elements in array"));
  AiSettings s;
  std::string* outs[] = {&s.base_url, &s.api_key, &s.model, &s.provider};
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto text = string_field(v[i]);
    if (!text) return std::unexpected(text.error());
    *outs[i] = std::move(*text);
  }
  return s;
}

std::expected<AiSettings, std::string> parse_settings(const std::string& text) {
  // A file from disk: its nesting is bounded like every JSON from outside.
  if (!util::nesting_within(text, util::kUntrustedJsonDepth))
    return std::unexpected(fmt::format("JSON nested deeper than {} levels", util::kUntrustedJsonDepth));
  DuplicateKeys duplicates;
  json v;
  try {
    // The parser reports bad JSON by throwing; turning that into an error value here lets
    // load_ai_settings treat every parse failure alike.
    v = parse_with_duplicates(text, duplicates);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (v.is_object()) return settings_from_object(v, duplicates);
  if (v.is_array()) return settings_from_array(v);
  return std::unexpected(reason_invalid_type(v, "struct AiSettings"));
}

// Normalised without validation, as a load reads them.
AiSettings normalized_for_load(AiSettings s) {
  s.base_url = trimmed_url(s.base_url);
  s.api_key = trimmed(s.api_key);
  s.model = trimmed(s.model);
  // The default URL has to be in place before the provider is inferred, or an empty URL would be
  // classed as "custom".
  if (s.base_url.empty()) s.base_url = std::string(llm::kDefaultBaseUrl);
  if (s.model.empty()) s.model = std::string(llm::kDefaultModel);
  s.provider = util::trim_ws(s.provider).empty() ? infer_provider(s.base_url) : normalize_provider(s.provider);
  return s;
}

// ---- writing the file ----

// The four members in their order, the key always empty: the file's and the page's form.
util::ordered_json keyless_json(const AiSettings& s) {
  util::ordered_json o = util::ordered_json::object();
  o["base_url"] = s.base_url;
  o["api_key"] = "";
  o["model"] = s.model;
  o["provider"] = s.provider;
  return o;
}

std::string file_text(const AiSettings& s) {
  // The strict handler throws on text that is not valid UTF-8, which save_ai_settings catches; a
  // lenient one would write altered settings.
  return keyless_json(s).dump(2, ' ', false, util::ordered_json::error_handler_t::strict) + "\n";
}

// A temporary file beside the target, then a rename: a crash never leaves half a settings file.
std::expected<void, std::string> write_atomically(const fs::path& target, const std::string& text) {
  std::string tmpl = target.string() + ".tmp-XXXXXX";
  // mkostemp puts the generated name into tmpl itself, which the unlink and rename calls below
  // rely on. Being in the target's directory keeps the rename within one file system.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::io_error_text(errno));
  // The error number is passed by value, before close and unlink can overwrite errno.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(util::io_error_text(err));
  };
  std::size_t done = 0;
  // A write may take only part of the data: if 200 of 300 bytes go out, the next pass sends the
  // last 100 from offset 200. An interrupted call is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the final name is not given to contents still
  // waiting to reach the disk. Mode 0600 limits the file to its owner.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail(errno);
  // This failure does not go through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(util::io_error_text(err));
  }
  // Rename replaces an existing target in one step, so a reader opens either the old file or the
  // new one.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(util::io_error_text(err));
  }
  return {};
}

std::expected<void, std::string> apply_key_change(const fs::path& data_dir, const AiSettings& s, KeyChange change) {
  if (change == KeyChange::Keep) return {};
  const std::string dir = data_dir.string();
  // An empty key under Replace is a request to remove; clearing goes by the data directory alone,
  // whereas storing also needs the API root as a tag.
  if (s.api_key.empty()) {
    auto cleared = clear_api_key(dir);
    if (!cleared) return std::unexpected(cleared.error().message);
    return {};
  }
  auto stored = store_api_key(dir, key_root(s.base_url), s.api_key);
  if (stored) return {};
  if (stored.error().unavailable)
    return std::unexpected(
        fmt::format("no Secret Service is running, so the API key cannot be kept ({})", stored.error().message));
  return std::unexpected(stored.error().message);
}

}  // namespace

std::string normalize_provider(std::string_view provider) {
  // Case and outer blanks do not matter: " NIM " gives "nvidia". Empty input ends as "custom",
  // which is why the load and save paths test for it first and infer instead.
  const std::string p = util::ascii_lower(util::trim_ws(provider));
  if (p == "nim") return "nvidia";
  if (p == "local") return "ollama";
  if (p == "nvidia" || p == "ollama" || p == "custom") return p;
  return "custom";
}

std::string infer_provider(std::string_view base_url) {
  const std::string url = util::ascii_lower(util::trim_ws(base_url));
  if (url.find(nim_host()) != std::string::npos) return "nvidia";
  for (const char* host : {"127.0.0.1:11434", "localhost:11434", "0.0.0.0:11434"})
    if (url.find(host) != std::string::npos) return "ollama";
  return "custom";
}

AiSettings settings_from_env() {
  llm::LlmConfig c = llm::LlmConfig::from_env();
  // Inferred before the return statement, which moves base_url out of the configuration.
  std::string provider = infer_provider(c.base_url);
  return AiSettings{std::move(c.base_url), std::move(c.api_key), std::move(c.model), std::move(provider)};
}

std::string stored_key_for(const fs::path& data_dir, std::string_view base_url) {
  auto key = read_api_key(data_dir.string(), key_root(base_url));
  // The lookup has two layers, an error outside and an absent key inside; both come back as an
  // empty string.
  return key && *key ? **key : std::string();
}

std::expected<AiSettings, std::string> load_ai_settings(const fs::path& data_dir) {
  const fs::path path = data_dir / kAiSettingsFile;
  std::error_code ec;
  // A file that cannot be looked at counts as missing, as a missing one does.
  if (!fs::exists(path, ec) || ec) {
    AiSettings from_env = settings_from_env();
    // A key only from the environment; without one, a key already stored stays.
    const KeyChange change = from_env.api_key.empty() ? KeyChange::Keep : KeyChange::Replace;
    // A refused save is only logged and the caller still gets the settings. That happens, for
    // instance, when the environment names the NIM host but gives no key; while the file stays
    // missing, the next load tries again.
    if (auto saved = save_ai_settings(data_dir, from_env, change); !saved)
      std::fprintf(stderr, "varnholme: ai settings from the environment not saved: %s\n", saved.error().c_str());
    return from_env;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) return std::unexpected(fmt::format("read ai settings: {}", util::io_error_text(errno)));
  if (!in) return std::unexpected(fmt::format("read ai settings: {}", util::io_error_text(errno ? errno : EIO)));
  auto parsed = parse_settings(buf.str());
  if (!parsed) return std::unexpected(fmt::format("parse ai settings: {}", parsed.error()));
  AiSettings s = normalized_for_load(std::move(*parsed));
  // The lookup must follow normalisation, because the tag comes from the final base URL, which may
  // be the default.
  auto key = read_api_key(data_dir.string(), key_root(s.base_url));
  // Unlike in stored_key_for, a store error ends the load here instead of passing for "no key" and
  // letting another key take its place.
  if (!key) return std::unexpected(fmt::format("read ai settings: {}", key.error().message));
  if (*key)
    s.api_key = **key;
  else if (s.api_key.empty())
    s.api_key = env_key();
  return s;
}

std::expected<AiSettings, std::string> save_ai_settings(const fs::path& data_dir, AiSettings s, KeyChange key_change) {
  // Saves come from worker threads: one at a time, so the key stored and the file written belong
  // to the same save.
  static std::mutex saving;
  std::lock_guard lock(saving);
  // The URL is normalised first because the provider inference and the key's tag below both depend
  // on it.
  auto root = llm::normalize_base_url(s.base_url);
  if (!root) return std::unexpected(root.error().text());
  s.base_url = *root;
  s.model = trimmed(s.model);
  s.api_key = trimmed(s.api_key);
  s.provider = util::trim_ws(s.provider).empty() ? infer_provider(s.base_url) : normalize_provider(s.provider);
  if (s.model.empty()) return std::unexpected("Model adı boş olamaz");
  // Control characters in a key would end up in a request header.
  if (s.base_url.find('\0') != std::string::npos || s.model.find('\0') != std::string::npos || has_control(s.api_key))
    return std::unexpected("Geçersiz karakter");
  // This check runs for KeyChange::Keep as well, so a caller that keeps the key must still pass
  // the one in force in api_key.
  if (s.provider == "nvidia" && s.api_key.empty()) return std::unexpected("NVIDIA NIM için API key gerekli");
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(fmt::format("create data dir: {}", util::io_error_text(ec.value())));
  // The key is changed before the file is written, so when the store refuses it, the old file
  // stays as it was.
  if (auto stored = apply_key_change(data_dir, s, key_change); !stored)
    return std::unexpected(fmt::format("write ai settings: {}", stored.error()));
  std::string text;
  try {
    text = file_text(s);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("serialize ai settings: {}", e.what()));
  }
  if (auto written = write_atomically(data_dir / kAiSettingsFile, text); !written)
    return std::unexpected(fmt::format("write ai settings: {}", written.error()));
  return s;
}

llm::LlmConfig to_llm_config(const AiSettings& s) { return llm::LlmConfig{s.base_url, s.api_key, s.model}; }

util::ordered_json to_page_json(const AiSettings& s) {
  util::ordered_json o = keyless_json(s);
  // Tells the page that a key is in force, from whichever source, without revealing it.
  o["api_key_set"] = !s.api_key.empty();
  return o;
}

std::expected<AiSettings, std::string> ai_settings_set(const App& app, const fs::path& data_dir,
                                                       const std::string& base_url, const std::string& model,
                                                       const std::optional<std::string>& api_key,
                                                       const std::optional<std::string>& provider) {
  // A missing provider becomes empty, which the save replaces with one inferred from the URL.
  AiSettings s{base_url, api_key.value_or(""), model, provider.value_or("")};
  // No key given: the one stored for this base URL, else the environment's, still applies (and is
  // checked below); neither is written anywhere by this save.
  if (!api_key) s.api_key = stored_key_for(data_dir, base_url);
  // Null and empty differ: an explicit empty key is not filled in from anywhere, so it removes the
  // stored one, or is refused when the provider is "nvidia".
  if (!api_key && s.api_key.empty()) s.api_key = env_key();
  auto saved = save_ai_settings(data_dir, std::move(s), api_key ? KeyChange::Replace : KeyChange::Keep);
  if (!saved) return saved;
  const std::string& p = saved->provider;
  // The event carries a label from a fixed set, not the URL, the model or the key.
  telemetry::track(app, "ai-configured",
                   {{"provider", p.empty()                                           ? "none"
                                 : (p == "ollama" || p == "nvidia" || p == "custom") ? p
                                                                                     : "other"}});
  return saved;
}

util::ordered_json ollama_list_models(const fs::path& data_dir, const std::string& host,
                                      const std::optional<std::string>& api_key) {
  std::string key = api_key.value_or("");
  if (!api_key) {
    // The stored key goes only to the endpoint it was saved for.
    auto saved = load_ai_settings(data_dir);
    // Both sides pass through key_root, so two spellings that normalise to the same root match. If
    // the load failed, the key stays empty and the endpoint is probed without one.
    if (saved && key_root(saved->base_url) == key_root(host)) key = saved->api_key;
  }
  util::ordered_json o = util::ordered_json::object();
  // A control character would end up in a request header.
  auto probed = has_control(key) ? std::unexpected(llm::LlmError::connection("Geçersiz karakter"))
                                 : llm::LlmClient::probe(host, key);
  o["ok"] = probed.has_value();
  if (probed) {
    // Success reports the URL the probe returned; failure reports the typed one, trimmed, with an
    // empty model list so that the page finds an array either way.
    o["base_url"] = probed->first;
    o["models"] = probed->second;
  } else {
    o["base_url"] = trimmed_url(host);
    o["models"] = util::ordered_json::array();
    o["error"] = probed.error().text();
  }
  return o;
}

util::ordered_json ollama_status(const fs::path& data_dir) {
  auto loaded = load_ai_settings(data_dir);
  // Settings that cannot be loaded, for example from a damaged file, are replaced by the
  // environment's, so a status can still be given.
  const AiSettings s = loaded ? *loaded : settings_from_env();
  const std::string host = key_root(s.base_url);
  util::ordered_json o = util::ordered_json::object();
  auto answer = [&](bool ok, const std::string& h) {
    o["ok"] = ok;
    o["model"] = s.model;
    o["host"] = h;
    return o;
  };
  if (llm::is_remote_llm_host(host)) {
    // A "custom" provider on a host containing "openai.com" is not ok without a key, while one on
    // some other remote host needs only a model name.
    const bool key_required = s.provider == "nvidia" || host.find("nvidia.com") != std::string::npos ||
                              host.find("openai.com") != std::string::npos;
    const bool ok = !util::trim_ws(s.model).empty() && (!key_required || !util::trim_ws(s.api_key).empty());
    return answer(ok, host);
  }
  auto client = llm::LlmClient::create(to_llm_config(s));
  if (!client) return answer(false, host);
  // Here the host is the client's own API root rather than the one derived above, which serves
  // when no client could be created.
  return answer(client->status().ok, client->api_root());
}

}  // namespace desktop::assistant
