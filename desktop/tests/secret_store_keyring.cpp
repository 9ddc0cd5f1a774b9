// The API key in a real Secret Service (run by with_keyring.sh: a private session bus and an
// unlocked gnome-keyring in a throw-away HOME): stored, read, replaced and deleted; never in a file,
// never on the page, and sent only to the endpoint it was saved for.
#include <gtest/gtest.h>

#include "desktop/assistant/ai_settings.hpp"
#include "desktop/assistant/secret_store.hpp"
#include "desktop/tests/assistant_fixture.hpp"

using namespace desktop::assistant;
using desktest::json;
using desktest::read_file;

namespace {

// Every byte under the data directory, to show a key is nowhere in it.
std::string all_files(const std::filesystem::path& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out += read_file(e.path());
  return out;
}

json set(desktest::AssistantDesk& desk, const std::string& base_url, const json& key) {
  auto r = desk.call("ai_settings_set", {{"baseUrl", base_url}, {"model", "m"}, {"apiKey", key}});
  EXPECT_TRUE(r.ok) << r.text;
  return r.ok ? json::parse(r.text) : json();
}

}  // namespace

TEST(SecretStore, StoresReadsReplacesAndDeletes) {
  const std::string dir = "/data/one";
  auto none = read_api_key(dir, "http://a/v1");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(store_api_key(dir, "http://a/v1", "key-1").has_value());
  EXPECT_EQ(*read_api_key(dir, "http://a/v1"), "key-1");
  EXPECT_EQ(*read_api_key(dir, "http://b/v1"), std::nullopt);          // another endpoint
  EXPECT_EQ(*read_api_key("/data/two", "http://a/v1"), std::nullopt);  // another data directory

  ASSERT_TRUE(store_api_key(dir, "http://b/v1", "key-2").has_value());
  EXPECT_EQ(*read_api_key(dir, "http://a/v1"), std::nullopt);  // replaced, not added
  EXPECT_EQ(*read_api_key(dir, "http://b/v1"), "key-2");

  ASSERT_TRUE(clear_api_key(dir).has_value());
  EXPECT_EQ(*read_api_key(dir, "http://b/v1"), std::nullopt);
  EXPECT_TRUE(clear_api_key(dir).has_value());  // nothing left to delete is no error
}

TEST(SecretStore, TheKeyStaysOutOfTheFileAndThePage) {
  desktest::AssistantDesk desk;
  const json saved = set(desk, "https://integrate.api.nvidia.com/v1", "nvapi-secret-123");
  EXPECT_EQ(saved["api_key"], "");
  EXPECT_EQ(saved["api_key_set"], true);
  EXPECT_EQ(saved["provider"], "nvidia");
  EXPECT_NE(read_file(desk.settings_file()).find("\"api_key\": \"\""), std::string::npos);
  EXPECT_EQ(all_files(desk.data_dir).find("nvapi-secret-123"), std::string::npos);
  auto loaded = load_ai_settings(desk.data_dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->api_key, "nvapi-secret-123");
  EXPECT_EQ(desk.call("ai_settings_get").text.find("nvapi-secret-123"), std::string::npos);

  // No key sent: the stored one is kept (NIM needs one, so the save would fail without it).
  EXPECT_EQ(set(desk, "https://integrate.api.nvidia.com/v1/", nullptr)["api_key_set"], true);
  // An empty key removes it.
  set(desk, "http://127.0.0.1:11434", "");
  EXPECT_EQ(json::parse(desk.call("ai_settings_get").text)["api_key_set"], false);
}

TEST(SecretStore, SavesWithoutAKeyNeverDeleteTheStoredOne) {
  desktest::AssistantDesk desk;
  set(desk, "http://127.0.0.1:11434/v1", "local-key");
  // Start-up with no settings file writes them from the environment, which holds no key.
  std::filesystem::remove(desk.settings_file());
  auto reloaded = load_ai_settings(desk.data_dir);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
  EXPECT_EQ(json::parse(desk.call("ai_settings_get").text)["api_key_set"], true);
  ASSERT_TRUE(save_ai_settings(desk.data_dir, {"http://127.0.0.1:11434", "", "m", ""}, KeyChange::Keep).has_value());
  EXPECT_EQ(load_ai_settings(desk.data_dir)->api_key, "local-key");
}

TEST(SecretStore, AStoredKeyGoesOnlyToTheEndpointItWasSavedFor) {
  desktest::AssistantDesk desk;
  fake::Server saved, other;
  set(desk, saved.root(), "sk-saved");
  for (auto* server : {&saved, &other}) server->then(fake::plain(200, "OK", R"({"data":[{"id":"m"}]})"));
  desk.call("ollama_list_models", {{"host", saved.root()}, {"apiKey", nullptr}});
  desk.call("ollama_list_models", {{"host", other.root()}});
  EXPECT_EQ(saved.requests().at(0).header("Authorization"), "Bearer sk-saved");
  EXPECT_EQ(other.requests().at(0).header("Authorization"), std::nullopt);

  // Moving the settings to another endpoint without typing a key does not carry the key along.
  EXPECT_EQ(set(desk, other.root(), nullptr)["api_key_set"], false);
  other.then(fake::completion({"hi"}));
  auto r = desk.call("chat_send", {{"message", "selam"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(other.requests().back().header("Authorization"), std::nullopt);
}

TEST(SecretStore, AChatTurnSendsTheStoredKey) {
  desktest::AssistantDesk desk;
  fake::Server server;
  set(desk, server.root(), "sk-chat");
  server.then(fake::streamed({"merhaba"}));
  auto r = desk.call("chat_send", {{"message", "selam"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-chat");
}
