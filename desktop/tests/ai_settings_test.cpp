// Provider settings over a real data directory with no Secret Service reachable (the keyring's own
// behaviour is tested under a private session bus in secret_store_keyring.cpp): the file's form and
// reading, normalisation, validation, and the probes against a loopback model server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "desktop/assistant/ai_settings.hpp"
#include "desktop/bridge/dispatch.hpp"
#include "desktop/tests/assistant_fixture.hpp"

using namespace desktop::assistant;
using desktest::json;
using desktest::read_file;

namespace {

// No session bus: the Secret Service is out of reach for the whole process.
const bool kNoBus = (::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1), true);

// Each test gets its own AssistantDesk, whose constructor clears the model variables, so a
// variable set in a test body is the only one in play. dir() and put() act on that desk's data
// folder and settings file.
class AiSettingsFile : public ::testing::Test {
 protected:
  // Reading kNoBus here ties the tests to the initialiser that points the bus address at a dead
  // path. Without it, a session bus on the developer's machine could answer the key lookups and
  // change the results.
  void SetUp() override { ASSERT_TRUE(kNoBus); }
  desktest::AssistantDesk desk;
  std::filesystem::path dir() const { return desk.data_dir; }
  void put(const std::string& text) { desktest::write(desk.settings_file(), text); }
};

}  // namespace

TEST_F(AiSettingsFile, AMissingFileIsFilledFromTheEnvironmentAndWrittenPretty) {
  // The file has to be gone for the first-run path to be taken. With a file present,
  // load_ai_settings reads it and ignores the defaults for a missing one.
  std::filesystem::remove(desk.settings_file());
  auto s = load_ai_settings(dir());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(*s, (AiSettings{"http://127.0.0.1:11434/v1", "", "qwen2.5:7b", "ollama"}));
  // The whole text is compared, so the order of the keys, the two-space indent and the final
  // newline are part of the file's form.
  EXPECT_EQ(read_file(desk.settings_file()),
            "{\n  \"base_url\": \"http://127.0.0.1:11434/v1\",\n  \"api_key\": \"\",\n  \"model\": \"qwen2.5:7b\",\n"
            "  \"provider\": \"ollama\"\n}\n");
  // Written through a temporary file that was renamed: nothing else is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(AiSettingsFile, OllamaHostWithoutASchemeFromTheEnvironmentIsUsable) {
  std::filesystem::remove(desk.settings_file());
  ::setenv("OLLAMA_HOST", "localhost:11434", 1);
  auto s = load_ai_settings(dir());
  ::unsetenv("OLLAMA_HOST");
  ASSERT_TRUE(s.has_value()) << s.error();
  // The returned address gains only the scheme, while the file written in the same call also gets
  // the /v1 suffix. The two checks pin both forms.
  EXPECT_EQ(s->base_url, "http://localhost:11434");
  EXPECT_EQ(s->provider, "ollama");
  EXPECT_NE(read_file(desk.settings_file()).find("\"base_url\": \"http://localhost:11434/v1\""), std::string::npos);
}

// Shows what the reader forgives: host as another name for base_url, unknown keys, a missing
// provider or key, blanks round the values and an array in place of an object. An array is read by
// position as address, key, model, and then provider if there is one.
TEST_F(AiSettingsFile, ReadsLenientlyAndNormalises) {
  const struct {
    const char* text;
    AiSettings want;
  } cases[] = {
      {R"({"host":"http://h:1","model":"m"})", {"http://h:1", "", "m", "custom"}},
      {R"({"base_url":"  http://127.0.0.1:11434/v1//  ","model":"","provider":"","extra":[1]})",
       {"http://127.0.0.1:11434/v1", "", "qwen2.5:7b", "ollama"}},
      {R"({"base_url":"","model":" m ","provider":"NIM"})", {"http://127.0.0.1:11434/v1", "", "m", "nvidia"}},
      {R"({"base_url":"http://x","model":"m","provider":"Local"})", {"http://x", "", "m", "ollama"}},
      {R"({"base_url":"http://x","model":"m","provider":"other"})", {"http://x", "", "m", "custom"}},
      {R"({"base_url":"https://integrate.api.nvidia.com/v1","model":"m","api_key":" k "})",
       {"https://integrate.api.nvidia.com/v1", "k", "m", "nvidia"}},
      {R"(["http://a","","m"])", {"http://a", "", "m", "custom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto s = load_ai_settings(dir());
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, c.want);
    // Normalisation happens in memory. The blanks and doubled slashes of the second case are still
    // in the file after the load.
    EXPECT_EQ(read_file(desk.settings_file()), c.text);  // a load that finds the file never rewrites it
  }
}

// Leniency ends at a field given twice, a required field left out and a value of the wrong type.
// host and base_url fill the same field, so giving both counts as a duplicate even though the keys
// differ.
TEST_F(AiSettingsFile, RefusesWhatDoesNotRead) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"base_url":"http://a","host":"http://b","model":"m"})", "parse ai settings: duplicate field `base_url`"},
      {R"({"base_url":"http://a","model":"m","model":"n"})", "parse ai settings: duplicate field `model`"},
      {R"({"base_url":"http://a"})", "parse ai settings: missing field `model`"},
      {R"({"model":"m"})", "parse ai settings: missing field `base_url`"},
      {R"({"base_url":1,"model":"m"})", "parse ai settings: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto s = load_ai_settings(dir());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.error);
  }
  // Only the prefix is checked for text that is not JSON, since the rest of the message is the
  // parser's own wording.
  put("{not json");
  auto broken = load_ai_settings(dir());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("parse ai settings: ")) << broken.error();

  // The brackets sit under x, a key the reader would otherwise ignore, so the depth limit covers
  // the whole text and not just the known fields. At 100,000 levels a recursive parse could
  // exhaust the stack; the refusal comes at 128.
  put(R"({"base_url":"http://a","model":"m","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  auto deep = load_ai_settings(dir());
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "parse ai settings: JSON nested deeper than 128 levels");
}

// The order shows in the first case: address and model are both empty, and the address is what
// gets reported. None of these cases reaches the keyring, whose error would start with "write ai
// settings:".
TEST_F(AiSettingsFile, SavingValidatesInOrder) {
  put(R"({"base_url":"http://keep","model":"keep"})");
  const struct {
    // The explicit length 3 keeps the NUL inside the model name, because a plain literal would end
    // at it. A key of one blank counts as no key, and NVIDIA demands one whether it is named as
    // the provider or recognised from the address.
    AiSettings in;
    const char* error;
  } cases[] = {
      {{"", "", "", ""}, "Base URL boş olamaz"},
      {{"ftp://x", "", "m", ""}, "Base URL http:// veya https:// ile başlamalı"},
      {{"http://x", "", "  ", ""}, "Model adı boş olamaz"},
      {{"http://x", "", std::string("m\0n", 3), ""}, "Geçersiz karakter"},
      {{"http://x", "k\r\nX-Evil: 1", "m", ""}, "Geçersiz karakter"},
      {{"http://x", " ", "m", "nim"}, "NVIDIA NIM için API key gerekli"},
      {{"https://integrate.api.nvidia.com/v1", "", "m", ""}, "NVIDIA NIM için API key gerekli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto s = save_ai_settings(dir(), c.in, KeyChange::Replace);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.error);
  }
  // A refused save leaves the earlier file byte for byte as it was.
  EXPECT_EQ(read_file(desk.settings_file()), R"({"base_url":"http://keep","model":"keep"})");
}

// The key goes to the Secret Service and not to the file. When that service is out of reach the
// save fails as a whole, so the new address and model are not stored without their key.
TEST_F(AiSettingsFile, AKeyWithoutASecretServiceIsRefusedClearlyAndNeverWritten) {
  put(R"({"base_url":"http://keep","model":"keep"})");
  auto s = save_ai_settings(dir(), {"http://x", "sk-secret-1", "m", ""}, KeyChange::Replace);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with("write ai settings: no Secret Service is running, so the API key cannot be kept"))
      << s.error();
  // The error text reaches the screen, so it must not quote the key.
  EXPECT_EQ(s.error().find("sk-secret-1"), std::string::npos);
  EXPECT_EQ(read_file(desk.settings_file()), R"({"base_url":"http://keep","model":"keep"})");
  // Without a key there is nothing to keep: clearing and keeping both save.
  EXPECT_TRUE(save_ai_settings(dir(), {"http://x", "", "m", ""}, KeyChange::Replace).has_value());
  // Keep does not need the keyring to be reachable either, as long as no key is typed.
  EXPECT_TRUE(save_ai_settings(dir(), {"http://x", "", "m", ""}, KeyChange::Keep).has_value());
}

// The key is looked up in the environment at each request while none is stored. Three status calls
// under three different environments show which key each request carried.
TEST_F(AiSettingsFile, AKeyFromTheEnvironmentIsUsedWhileNoneIsStoredAlsoAfterTheScreenSaves) {
  fake::Server server;
  for (int i = 0; i < 3; ++i) server.then(fake::plain(200, "OK", R"({"data":[{"id":"m"}]})"));
  ::setenv("OPENAI_API_KEY", "sk-from-env", 1);
  // The settings screen saves without typing a key: the environment's key stays in use.
  auto saved = desk.call("ai_settings_set", {{"baseUrl", server.root()}, {"model", "m"}, {"apiKey", nullptr}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // api_key_set tells the screen that a key is in use, here the environment's, while api_key stays
  // empty so the value itself is not handed over.
  EXPECT_EQ(saved.value()["api_key_set"], true);
  EXPECT_EQ(saved.value()["api_key"], "");
  ASSERT_TRUE(desk.call("ollama_status").ok);
  // Read when used: a changed variable counts at once; the other name comes first.
  ::setenv("VARNHOLME_LLM_API_KEY", "sk-first", 1);
  ASSERT_TRUE(desk.call("ollama_status").ok);
  ::unsetenv("VARNHOLME_LLM_API_KEY");
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(desk.call("ollama_status").ok);
  const auto reqs = server.requests();
  // Three requests for three status calls: the save contacted no server, which also keeps the
  // indices below lined up with the calls.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-from-env");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer sk-first");
  // With both variables gone the header is left out entirely, not sent with an empty token.
  EXPECT_EQ(reqs[2].header("Authorization"), std::nullopt);
  // Never written anywhere in the data folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir())) {
    if (!e.is_regular_file()) continue;
    const std::string text = read_file(e.path());
    EXPECT_EQ(text.find("sk-from-env"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("sk-first"), std::string::npos) << e.path();
  }
}

// The reply to a save is the normalised form: /v1 is appended, the blanks round llama3 are dropped
// and the provider is derived from the address. A read straight afterwards must give the same
// text.
TEST_F(AiSettingsFile, CommandsShowNoKeyAndSaveWhatTheScreenSent) {
  auto r =
      desk.call("ai_settings_set", {{"baseUrl", "http://127.0.0.1:11434"}, {"model", " llama3 "}, {"apiKey", nullptr}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(
      r.text,
      R"({"base_url":"http://127.0.0.1:11434/v1","api_key":"","model":"llama3","provider":"ollama","api_key_set":false})");
  EXPECT_EQ(desk.call("ai_settings_get").text, r.text);
  auto missing = desk.call("ai_settings_set", {{"baseUrl", "http://x"}});
  EXPECT_EQ(missing.text,
            "invalid args `model` for command `ai_settings_set`: command ai_settings_set missing required key model");
  // An array is an accepted form, but its first element has to be the address string, so the
  // number makes the read fail.
  put("[1]");
  auto broken = desk.call("ai_settings_get");
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.text.starts_with("parse ai settings: ")) << broken.text;
}

// A failure to list is data and not a command error: the reply is ok and carries ok false, an
// empty list and the reason. The screen can then show the reason beside the address it tried.
TEST_F(AiSettingsFile, ListingModelsNeverFails) {
  fake::Server server;
  server.then(fake::plain(200, "OK", R"({"data":[{"id":"llama3"},{"id":"qwen"}]})"));
  auto ok = desk.call("ollama_list_models", {{"host", server.root() + "/"}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, R"({"ok":true,"base_url":")" + server.root() + R"(","models":["llama3","qwen"]})");
  EXPECT_EQ(server.requests().at(0).header("Authorization"), std::nullopt);

  // A line break in the key would start a new header line in the request. It is refused before
  // anything is sent, and the request count of 1 below confirms it.
  auto injected = desk.call("ollama_list_models", {{"host", server.root()}, {"apiKey", "k\r\nX-Injected: 1"}});
  EXPECT_EQ(injected.text,
            R"({"ok":false,"base_url":")" + server.root() + R"(","models":[],"error":"Geçersiz karakter"})");
  EXPECT_EQ(server.requests().size(), 1u);

  const std::string down = "http://127.0.0.1:" + std::to_string(fake::closed_port()) + "/v1";
  // Blanks and trailing slashes are stripped before use, so the address in the reply equals down
  // exactly.
  auto failed = desk.call("ollama_list_models", {{"host", "  " + down + "// "}, {"apiKey", nullptr}});
  ASSERT_TRUE(failed.ok) << failed.text;
  const json v = json::parse(failed.text);
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["base_url"], down);
  EXPECT_EQ(v["models"], json::array());
  // The wording comes from the failed connection, so the test asks only that there is some.
  EXPECT_FALSE(v["error"].get<std::string>().empty());
}

// The window's thread hands every command to dispatch: listing the models of a slow server must go
// to a worker and let that thread go at once, or the window freezes for as long as the server waits.
TEST_F(AiSettingsFile, ListingModelsOfASlowServerLeavesTheCallingThreadAtOnce) {
  fake::Server server;
  // Slow enough that an answer given before dispatch returns can only mean it ran on this thread.
  server.then(
      {fake::pause(std::chrono::milliseconds(1500)), fake::plain(200, "OK", R"({"data":[{"id":"llama3"}]})").front()});
  // The callback holds its own reference to the promise, so the promise outlives the test body if
  // an assertion ends it before the answer arrives.
  auto answer = std::make_shared<std::promise<desktop::Outcome<std::string>>>();
  auto answered = answer->get_future();
  desktop::dispatch(desk.app, "ollama_list_models", json{{"host", server.root()}}.dump(),
                    [answer](desktop::Outcome<std::string> a) { answer->set_value(std::move(a)); });
  // Asked with no waiting time, right after dispatch returned. Had the command run on this thread,
  // dispatch would have taken the full 1.5 seconds and the future would be ready.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto listed = answered.get();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(json::parse(*listed)["models"], json::array({"llama3"}));
}

// No server is started here. The first case answers ok true although nothing listens, which could
// not happen if a request were made. The other two have no key, and they fail for it: one by its
// host, one by its provider alone.
TEST_F(AiSettingsFile, StatusOfARemoteEndpointIsJudgedWithoutARequest) {
  const struct {
    const char* base_url;
    const char* provider;
    bool ok;
  } cases[] = {
      {"http://127.0.0.2:9/v1", "custom", true},  // remote by its host, and nothing listens there
      {"https://api.openai.com/v1", "custom", false},
      {"https://models.example/v1", "nvidia", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    put(json{{"base_url", c.base_url}, {"model", "m"}, {"provider", c.provider}}.dump());
    auto r = desk.call("ollama_status");
    ASSERT_TRUE(r.ok) << r.text;
    const json v = json::parse(r.text);
    EXPECT_EQ(v["ok"], c.ok);
    EXPECT_EQ(v["host"], c.base_url);
  }
}

// The configured model is test-model while the server lists only m, and the status is still ok:
// what counts is that the list was answered, not that the model is on it.
TEST_F(AiSettingsFile, StatusOfALocalEndpointAsksForItsModels) {
  fake::Server server;
  server.then(fake::plain(200, "OK", R"({"data":[{"id":"m"}]})"));
  desk.use_model(server.root());
  auto r = desk.call("ollama_status");
  EXPECT_EQ(r.text, R"({"ok":true,"model":"test-model","host":")" + server.root() + R"("})");
  auto down = desk.call("ollama_status");  // no script left: the server answers 500
  EXPECT_EQ(json::parse(down.text)["ok"], false);
}
