// Every command of the desktop core at the boundary: names, argument keys and types in extraction
// order, and the managed-state lookup, answered with the boundary's exact texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tests/desk_fixture.hpp"

using desktest::json;

namespace {

enum class T { I64, U64, Text, Bool, Actions, Snapshot };

struct Param {
  const char* key;
  T type;
  bool optional = false;
};

struct Cmd {
  const char* name;
  std::vector<Param> params;        // in extraction order; the state comes last
  const char* state = "state";      // the managed state's field, or null when the command needs none
  bool runs_without_state = false;  // answers null when no state is registered
};

const std::vector<Cmd> kCommands = {
    {"app_notices", {}},
    {"volumes_list", {}},
    {"volume_add", {{"path", T::Text}}},
    {"volume_remove", {{"id", T::I64}}},
    {"query_children", {{"volumeId", T::I64}, {"parentId", T::I64, true}}},
    {"query_search", {{"volumeId", T::I64}, {"q", T::Text}, {"minSize", T::U64, true}}},
    {"scan_start", {{"volumeId", T::I64}, {"includeHidden", T::Bool, true}}},
    {"scan_pause", {{"jobId", T::Text}}},
    {"scan_resume", {{"jobId", T::Text}}},
    {"scan_cancel", {{"jobId", T::Text}}},
    {"scan_status", {{"jobId", T::Text}}},
    {"hash_start", {{"volumeId", T::I64}, {"minSize", T::U64}}},
    {"hash_status", {{"jobId", T::Text}}},
    {"dup_list", {{"volumeId", T::I64}}},
    {"dup_group_files", {{"volumeId", T::I64}, {"groupId", T::I64}}},
    {"draft_list", {}},
    {"draft_get", {{"id", T::Text}}},
    {"draft_create", {{"actions", T::Actions}}},
    {"draft_approve", {{"id", T::Text}}},
    {"draft_reject", {{"id", T::Text}}},
    {"draft_apply", {{"id", T::Text}}},
    {"chat_send", {{"sessionId", T::Text, true}, {"message", T::Text}}, nullptr},
    {"chat_cancel", {{"sessionId", T::Text}}, "chat"},
    {"chat_clear", {{"sessionId", T::Text, true}}, "chat"},
    {"ui_context_get", {}, "ui"},
    {"ui_context_set", {{"snapshot", T::Snapshot}}, "ui"},
    {"ai_settings_get", {}},
    {"ai_settings_set",
     {{"baseUrl", T::Text}, {"model", T::Text}, {"apiKey", T::Text, true}, {"provider", T::Text, true}}},
    {"ollama_list_models", {{"host", T::Text}, {"apiKey", T::Text, true}}},
    {"ollama_status", {}},
    {"telemetry_screen", {{"path", T::Text}}, "telemetry"},
    {"telemetry_activity", {}, "telemetry"},
    {"telemetry_update", {{"outcome", T::Text}, {"to", T::Text}, {"mandatory", T::Bool}}, nullptr, true},
    {"usage_settings_get", {}, "telemetry"},
    {"usage_settings_set", {{"enabled", T::Bool}}, "telemetry"},
};

json good(T t) {
  switch (t) {
    case T::I64:
      return 1;
    case T::U64:
      return 1;
    case T::Text:
      return "x";
    case T::Bool:
      return true;
    case T::Actions:
      return json::array({{{"kind", "mkdir"}, {"path", "/x"}}});
    case T::Snapshot:
      return json::object();
  }
  return nullptr;
}

// A value of the wrong JSON type, and the reader's reason for it.
std::pair<json, std::string> wrong(T t) {
  switch (t) {
    case T::I64:
      return {"7", "invalid type: string \"7\", expected i64"};
    case T::U64:
      return {-3, "invalid value: integer `-3`, expected u64"};
    case T::Text:
      return {7, "invalid type: integer `7`, expected a string"};
    case T::Bool:
      return {"yes", "invalid type: string \"yes\", expected a boolean"};
    case T::Actions:
      return {json::object(), "invalid type: map, expected a sequence"};
    case T::Snapshot:
      return {7, "invalid type: integer `7`, expected struct UiSnapshot"};
  }
  return {};
}

std::string expected_name(T t) {
  switch (t) {
    case T::I64:
      return "i64";
    case T::U64:
      return "u64";
    case T::Text:
      return "a string";
    case T::Bool:
      return "a boolean";
    case T::Actions:
      return "a sequence";
    case T::Snapshot:
      return "struct UiSnapshot";
  }
  return "";
}

std::string invalid(const Cmd& c, const Param& p, const std::string& why) {
  return std::string("invalid args `") + p.key + "` for command `" + c.name + "`: " + why;
}

}  // namespace

// No state is registered here, so arguments that all read reach the state lookup and fail there: no
// command runs, nothing changes (a command that needs no state answers as usual).
TEST(CommandTable, ArgumentAndStateErrorsInExtractionOrder) {
  desktop::App bare;
  auto call = [&](const Cmd& c, const json& args) { return desktest::call_on(bare, c.name, args); };
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    json valid = json::object();
    for (const auto& p : c.params) {
      if (!p.optional) {
        json missing_args = valid;
        auto r = call(c, missing_args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, invalid(c, p, std::string("command ") + c.name + " missing required key " + p.key));
        json null_args = valid;
        null_args[p.key] = nullptr;
        r = call(c, null_args);
        EXPECT_EQ(r.text, invalid(c, p, "invalid type: null, expected " + expected_name(p.type)));
      }
      json wrong_args = valid;
      auto [value, why] = wrong(p.type);
      wrong_args[p.key] = value;
      EXPECT_EQ(call(c, wrong_args).text, invalid(c, p, why));
      if (!p.optional) valid[p.key] = good(p.type);
    }
    auto r = call(c, valid);
    if (c.runs_without_state) {
      EXPECT_EQ(r.text, "null");
    } else {
      EXPECT_FALSE(r.ok);
    }
    if (c.state) {
      EXPECT_EQ(r.text, std::string("state not managed for field `") + c.state + "` on command `" + c.name +
                            "`. You must call `.manage()` before using this command");
    }
    // Optional keys given as null read as absent.
    json with_nulls = valid;
    for (const auto& p : c.params)
      if (p.optional) with_nulls[p.key] = nullptr;
    EXPECT_EQ(call(c, with_nulls).text, r.text);

    std::string other_case = c.name;
    other_case[0] = static_cast<char>(other_case[0] - 'a' + 'A');
    EXPECT_EQ(desktest::call_on(bare, other_case, valid).text, "Command " + other_case + " not found");
  }
  EXPECT_EQ(desktest::call_on(bare, "core_version").text, "\"0.1.0\"");
  EXPECT_EQ(desktest::call_on(bare, "chat_send", {{"message", "x"}}).text, "assistant state not registered");
  EXPECT_EQ(desktest::call_on(bare, "telemetry_nope").text, "Command telemetry_nope not found");
}

// The real commands with a registered state: an answer to every call, one reply each (the fixture
// counts replies), for the async ones too, also when arguments are missing.
TEST(CommandTable, EveryCommandAnswersOnceWithState) {
  desktest::Desk desk;
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    json args = json::object();
    for (const auto& p : c.params) args[p.key] = good(p.type);
    auto r = desk.call(c.name, args);
    EXPECT_FALSE(r.text.empty());
    auto missing = desk.call(c.name, json::object());
    if (!c.params.empty()) {
      EXPECT_FALSE(missing.ok);
    }
  }
}
