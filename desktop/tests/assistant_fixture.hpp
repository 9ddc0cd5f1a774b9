#pragma once
// A real desktop core with the assistant's state registered, the model endpoint's variables cleared,
// and helpers to point the settings at a scripted loopback model server.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/assistant/assistant_commands.hpp"
#include "desktop/tests/desk_fixture.hpp"
#include "llm/tests/fake_llm_server.hpp"

namespace desktest {

// The variables the model client reads; tests start without them.
inline void clear_model_env() {
  for (const char* v : {"VARNHOLME_LLM_BASE_URL", "OLLAMA_HOST", "VARNHOLME_LLM_API_KEY", "OPENAI_API_KEY",
                        "VARNHOLME_LLM_MODEL", "VARNHOLME_OLLAMA_MODEL"})
    ::unsetenv(v);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AssistantDesk : public Desk {
 public:
  AssistantDesk() {
    clear_model_env();
    desktop::assistant::manage_assistant_state(app);
  }

  // Settings that send the model requests to this root.
  void use_model(const std::string& root, const std::string& provider = "custom") {
    write(data_dir / "ai_settings.json",
          json{{"base_url", root}, {"api_key", ""}, {"model", "test-model"}, {"provider", provider}}.dump());
  }

  std::filesystem::path settings_file() const { return data_dir / "ai_settings.json"; }
};

}  // namespace desktest
