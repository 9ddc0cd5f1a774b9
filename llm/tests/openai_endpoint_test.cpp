/*
 * Checks how the client gets its settings and talks to the models endpoint: which environment
 * variables win, how an address is normalised and judged local or remote, which headers go out,
 * and how answers are decoded or turned into errors. The pure functions are tested with tables of
 * inputs and outcomes. The request tests queue answers on a fake server, call the client, and then
 * look at the requests the server recorded; answers are used in the order they were queued. Tests
 * that read the environment hold an EnvGuard, since that state is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_llm_server.hpp"
#include "llm/openai.hpp"
#include "llm_test_support.hpp"

using llm::LlmClient;
using llm::LlmConfig;
using llm::LlmError;

namespace {

// Two names for each of three settings, the base URL, the key and the model, listed as pairs. A
// variable left out of this list would leak from the developer's shell into the tests.
const char* const kVars[] = {"VARNHOLME_LLM_BASE_URL", "OLLAMA_HOST",         "VARNHOLME_LLM_API_KEY",
                             "OPENAI_API_KEY",         "VARNHOLME_LLM_MODEL", "VARNHOLME_OLLAMA_MODEL"};

// Clears the variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. nullopt
      // keeps an unset variable apart from an empty one, so the destructor can restore either
      // state.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Callers must pass settings that create accepts, because the result is dereferenced without a
// check. An unreachable or scheme-less address is fine: its failure shows when a request is sent.
LlmClient client_for(const std::string& base_url, const std::string& key = "", const std::string& model = "m") {
  return *LlmClient::create(LlmConfig{base_url, key, model});
}

using llm_test::kUnreachable;

}  // namespace

TEST(LlmConfigFromEnv, DefaultsWhenNothingIsSet) {
  EnvGuard guard;
  const auto c = LlmConfig::from_env();
  EXPECT_EQ(c.base_url, "http://127.0.0.1:11434/v1");
  // 7 for the scheme with its slashes, 9 for the host, 6 for the port with its colon and 3 for /v1
  // make 25.
  EXPECT_EQ(c.base_url.size(), 25u);
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.model, "qwen2.5:7b");
}

TEST(LlmConfigFromEnv, FirstSetVariableOfEachPairWins) {
  EnvGuard guard;
  ::setenv("VARNHOLME_LLM_BASE_URL", "", 1);  // set but empty still wins
  ::setenv("OLLAMA_HOST", "localhost:11434", 1);
  ::setenv("OPENAI_API_KEY", "  sk-two  ", 1);
  ::setenv("VARNHOLME_LLM_MODEL", "\xff\xfe", 1);  // not UTF-8: counts as unset
  ::setenv("VARNHOLME_OLLAMA_MODEL", "llama3", 1);
  // Each pair is settled on its own: the empty base URL hides OLLAMA_HOST, the key falls through
  // to the second name because the first is unset, and the model falls through because its first
  // value is not UTF-8.
  const auto c = LlmConfig::from_env();
  EXPECT_EQ(c.base_url, "");
  EXPECT_EQ(c.api_key, "  sk-two  ");  // taken as it is
  EXPECT_EQ(c.model, "llama3");

  ::unsetenv("VARNHOLME_LLM_BASE_URL");
  // With the first name gone OLLAMA_HOST counts. It gains a scheme here but no /v1, which is left
  // to normalize_base_url.
  EXPECT_EQ(LlmConfig::from_env().base_url, "http://localhost:11434");
}

TEST(LlmConfigFromEnv, OllamaHostWithoutSchemeIsTakenAsHttp) {
  EnvGuard guard;
  const struct {
    const char* given;
    const char* base_url;
  } cases[] = {{"localhost:11434", "http://localhost:11434"},
               {" 0.0.0.0:11434 ", "http://0.0.0.0:11434"},
               {"https://ollama.example:443", "https://ollama.example:443"},
               {"http://127.0.0.1:11434", "http://127.0.0.1:11434"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ::setenv("OLLAMA_HOST", c.given, 1);
    EXPECT_EQ(LlmConfig::from_env().base_url, c.base_url);
    // Without the added scheme normalize_base_url would refuse the value, as its own table shows
    // for localhost:11434.
    EXPECT_TRUE(llm::normalize_base_url(LlmConfig::from_env().base_url).has_value());
  }
}

TEST(NormalizeBaseUrl, Table) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
    std::string error;
  } cases[] = {
      {"  https://api.example.com/v1//  ", "https://api.example.com/v1", ""},
      {"http://127.0.0.1:11434", "http://127.0.0.1:11434/v1", ""},
      {"http://host/V1", "http://host/V1/v1", ""},
      {"https://host/v1beta", "https://host/v1beta/v1", ""},
      {"\u00a0http://host/\u2003", "http://host/v1", ""},
      {"HTTP://host/v1", "", "Base URL http:// veya https:// ile başlamalı"},
      {"localhost:11434", "", "Base URL http:// veya https:// ile başlamalı"},
      {" /// ", "", "Base URL boş olamaz"},
      {"", "", "Base URL boş olamaz"},
  };
  for (const auto& c : cases) {
    auto r = llm::normalize_base_url(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error(), LlmError::connection(c.error));
    }
  }
}

TEST(IsRemoteLlmHost, LooksAtTheWholeTextIgnoringAsciiCase) {
  struct Case {
    const char* url;
    bool remote;
  } cases[] = {
      {"http://127.0.0.1:11434/v1", false},
      {"http://LOCALHOST:8080/v1", false},
      {"http://0.0.0.0:1/v1", false},
      {"http://[::1]:11434/v1", false},
      {"https://api.example.com/localhost/v1", false},
      {"https://integrate.api.nvidia.com/v1", true},
      {"http://[::2]/v1", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::is_remote_llm_host(c.url), c.remote) << c.url;
}

TEST(LlmClientRoot, SchemeLessBaseUrlStillBuildsAClientAndFailsOnSend) {
  // create accepts an address that normalize_base_url refuses; it then trims blanks and trailing
  // slashes but adds no /v1. The missing scheme comes to light when list_models sends.
  auto client = LlmClient::create(LlmConfig{" localhost:11434// ", "", "m"});
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->api_root(), "localhost:11434");
  EXPECT_TRUE(client->prefers_streaming());
  auto models = client->list_models();
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().kind(), LlmError::Kind::Connection);
  EXPECT_TRUE(models.error().text().starts_with("LLM bağlantı hatası: ")) << models.error().text();

  EXPECT_FALSE(client_for("https://integrate.api.nvidia.com").prefers_streaming());
  EXPECT_EQ(client_for("https://integrate.api.nvidia.com").api_root(), "https://integrate.api.nvidia.com/v1");
}

TEST(ApplyAuth, BearerOnlyForANonBlankKeyTrimmed) {
  // A key made of blanks counts as no key, so no Bearer header without a token is sent.
  EXPECT_TRUE(llm::apply_auth(util::HttpRequest::get("http://x"), " \t ").headers.empty());
  EXPECT_TRUE(llm::apply_auth(util::HttpRequest::get("http://x"), "").headers.empty());
  const auto r = llm::apply_auth(util::HttpRequest::get("http://x"), "  sk-1  ");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer sk-1"}));
}

TEST(ListModels, SortsDropsEmptyAndRepeatedIdsAndSendsTheKey) {
  fake::Server server;
  server.then(fake::plain(
      200, "OK", R"({"object":"list","data":[{"id":"b"},{"id":""},{"id":"a","owned_by":"x"},{"id":"b"},{"id":" "}]})"));
  // The added slash must not reach the request path, which would otherwise be /v1//models.
  auto client = client_for(server.root() + "/", "  secret-key ");
  auto ids = client.list_models();
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  // Only an id of no length is dropped. The id made of one space stays and sorts first, as a space
  // comes before the letters; the second b is removed.
  EXPECT_EQ(*ids, (std::vector<std::string>{" ", "a", "b"}));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret-key");
}

TEST(ListModels, BlankKeySendsNoAuthorization) {
  fake::Server server;
  server.then(fake::plain(200, "OK", R"({"data":[]})"));
  ASSERT_TRUE(client_for(server.root(), "   ").list_models().has_value());
  EXPECT_FALSE(server.requests().at(0).header("Authorization").has_value());
}

TEST(ListModels, MissingDataIsAnEmptyListAndStatusOk) {
  fake::Server server;
  server.then(fake::plain(200, "OK", R"({"object":"list"})"));
  // status sends a request of its own, so it needs a second answer in the queue. Neither answer
  // has a data field, which means no models and is still a success.
  server.then(fake::plain(200, "OK", R"({})"));
  auto client = client_for(server.root(), "", "qwen2.5:7b");
  auto ids = client.list_models();
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
  const auto st = client.status();
  EXPECT_EQ(st.model, "qwen2.5:7b");
  EXPECT_TRUE(st.ok);
  EXPECT_FALSE(st.error.has_value());
}

TEST(ListModels, NonSuccessCarriesStatusPhraseAndWholeBody) {
  fake::Server server;
  const std::string body = std::string(3000, 'e') + "\nsecond line\n";
  // The reason phrase on the wire is ignored: Nope becomes Not Found, which follows from 404, and
  // 599 has no known phrase and gets the placeholder.
  server.then(fake::plain(404, "Nope", body, "text/plain"));
  server.then(fake::plain(599, "Odd", "x\xff", "text/plain"));
  auto client = client_for(server.root());
  auto r = client.list_models();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LlmError::http("models HTTP 404 Not Found: " + body));
  auto st = client.status();
  EXPECT_FALSE(st.ok);
  // Ill-formed bytes of an error body are replaced, never refused.
  EXPECT_EQ(st.error, "models HTTP 599 <unknown status code>: x\xEF\xBF\xBD");
}

TEST(ListModels, UndecodableAnswersNameTheRecord) {
  // A missing data field is an empty list, but a null one is an error, and a known field may
  // appear once only. In the invalid JSON case the object takes bytes 1 to 11, the space is 12 and
  // the x is 13, so positions count from 1. The last body nests 200 arrays, past the limit of 128.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"data":null})",
       "decode models: invalid type: null, expected a sequence for field `data` in struct ModelsResponse"},
      {R"({"data":[{"id":1}]})",
       "decode models: invalid type: integer, expected a string for field `id` in struct ModelEntry"},
      {R"({"data":[{"name":"a"}]})", "decode models: missing field `id` in struct ModelEntry"},
      {R"({"data":[{"id":"a","id":"b"}]})", "decode models: duplicate field `id` in struct ModelEntry"},
      {R"({"data":[],"data":[]})", "decode models: duplicate field `data` in struct ModelsResponse"},
      {R"([1])", "decode models: invalid type: array, expected struct ModelsResponse"},
      {R"({"data":[]} x)", "decode models: invalid JSON at byte 13"},
      {std::string(200, '[') + std::string(200, ']'), "decode models: JSON nested deeper than 128 levels"},
  };
  fake::Server server;
  // Queued in table order, because the loop below matches answer to case by position alone.
  for (const auto& c : cases) server.then(fake::plain(200, "OK", c.body));
  auto client = client_for(server.root());
  for (const auto& c : cases) {
    auto r = client.list_models();
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), LlmError::http(c.error));
  }
}

TEST(ListModels, RepeatedUnknownKeysAreIgnored) {
  fake::Server server;
  server.then(fake::plain(200, "OK", R"({"x":1,"x":2,"data":[{"id":"a","meta":{"k":1,"k":2}}]})"));
  auto ids = client_for(server.root()).list_models();
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(*ids, std::vector<std::string>{"a"});
}

TEST(ListModels, UnreachablePortGivesTheTurkishText) {
  auto client = client_for("http://127.0.0.1:" + std::to_string(fake::closed_port()));
  auto r = client.list_models();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LlmError::connection(kUnreachable));
  // status turns the failure into fields of its result, with the same text that list_models gave
  // as an error.
  const auto st = client.status();
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, kUnreachable);
}

TEST(Probe, NormalisesTrimsTheKeyAndListsModels) {
  fake::Server server;
  server.then(fake::plain(200, "OK", R"({"data":[{"id":"z"},{"id":"y"}]})"));
  // Blanks, a trailing slash and no /v1: probe has to settle all three and hand back the resulting
  // root as the first half of its pair.
  const std::string base = " http://127.0.0.1:" + std::to_string(server.port()) + "/ ";
  auto r = LlmClient::probe(base, "\tk1 ");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->first, server.root());
  EXPECT_EQ(r->second, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer k1");

  auto bad = LlmClient::probe("ftp://host", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), LlmError::connection("Base URL http:// veya https:// ile başlamalı"));
}

TEST(LlmClientCreate, TimeOutsFollowTheEndpoint) {
  using namespace std::chrono_literals;
  struct Case {
    const char* base_url;
    std::chrono::milliseconds request;
  } cases[] = {
      {"http://127.0.0.1:11434", 300s},
      {"http://LOCALHOST:8080/v1", 300s},
      {"localhost:11434", 300s},  // not a valid root, still local
      {"https://integrate.api.nvidia.com/v1", 120s},
      {"http://10.0.0.7:11434", 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    // Taken as a copy, because the client is a temporary destroyed at the end of this statement
    // and a reference into it would dangle.
    const util::HttpOptions options = client_for(c.base_url).http().options();
    EXPECT_EQ(options.connect_timeout, 15s);
    EXPECT_EQ(options.request_timeout, c.request);
  }
  const util::HttpOptions defaults;
  EXPECT_EQ(defaults.connect_timeout, 15s);
  EXPECT_EQ(defaults.request_timeout, 300s);
}
