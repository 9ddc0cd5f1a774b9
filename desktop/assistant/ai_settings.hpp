#pragma once
// The model-provider settings: "ai_settings.json" in the data directory (the key always written
// empty; the key itself lives in the Secret Service), filled from the environment the first time,
// normalised, validated, and turned into the model client's configuration.
//
// Thread: any. Nothing is cached; every load reads the file and the secret store again.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/app.hpp"
#include "llm/openai.hpp"
#include "util/json.hpp"

namespace desktop::assistant {

struct AiSettings {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string provider;  // "ollama", "nvidia" or "custom" once normalised

  bool operator==(const AiSettings&) const = default;
};

inline constexpr const char* kAiSettingsFile = "ai_settings.json";

// "nim" -> "nvidia", "local" -> "ollama"; "nvidia", "ollama", "custom" stay; anything else "custom".
std::string normalize_provider(std::string_view provider);
// "nvidia" for the NIM host, "ollama" for a loopback or any-address host on port 11434, else "custom".
std::string infer_provider(std::string_view base_url);

// Settings from the environment (the model client's variables), provider inferred.
AiSettings settings_from_env();

// Reads the file (missing: from the environment, saved once, never an error). The key: the one
// stored for the base URL, else the file's, else the environment's (VARNHOLME_LLM_API_KEY,
// OPENAI_API_KEY), read on every load. Errors: "read ai settings: {}", "parse ai settings: {}".
std::expected<AiSettings, std::string> load_ai_settings(const std::filesystem::path& data_dir);

enum class KeyChange {
  Keep,     // the secret store is left as it is; `api_key` is only used to validate
  Replace,  // `api_key` replaces the stored key; empty removes it
};

// Normalises, validates, stores the key (per `key_change`) and writes the file atomically. Answers the
// settings as stored, key included. Errors: the base URL's own text, "Model adı boş olamaz",
// "Geçersiz karakter", "NVIDIA NIM için API key gerekli", "create data dir: {}", "write ai settings: {}",
// "serialize ai settings: {}".
std::expected<AiSettings, std::string> save_ai_settings(const std::filesystem::path& data_dir, AiSettings settings,
                                                        KeyChange key_change);

llm::LlmConfig to_llm_config(const AiSettings& settings);

// What the page sees: base_url, api_key (always ""), model, provider, api_key_set.
util::ordered_json to_page_json(const AiSettings& settings);

// The key stored for this base URL, if any (lookup errors read as none).
std::string stored_key_for(const std::filesystem::path& data_dir, std::string_view base_url);

// ---- the commands ----

// Saves what the settings screen sent. A null key keeps the key stored for this base URL (a save
// without a key never removes one); an empty key removes it. Sends "ai-configured" on success.
std::expected<AiSettings, std::string> ai_settings_set(const App& app, const std::filesystem::path& data_dir,
                                                       const std::string& base_url, const std::string& model,
                                                       const std::optional<std::string>& api_key,
                                                       const std::optional<std::string>& provider);

// Lists the models of an endpoint for the connection test: {ok, base_url, models, error?}. Never
// fails. Without a typed key, the stored key is used only when `host` is the saved base URL.
util::ordered_json ollama_list_models(const std::filesystem::path& data_dir, const std::string& host,
                                      const std::optional<std::string>& api_key);

// {ok, model, host}: a remote endpoint is judged without a request; a local one is asked for its models.
util::ordered_json ollama_status(const std::filesystem::path& data_dir);

}  // namespace desktop::assistant
