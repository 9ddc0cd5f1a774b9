#pragma once
// The command dispatcher: the one entry through which the front end reaches the backend. The shell
// hands it every invocation (name, JSON argument object, a one-shot reply); it answers exactly once,
// with the answer's JSON text or the plain error text. Plain commands answer on the calling thread
// before dispatch returns; the asynchronous ones answer later from a pool worker.
#include <expected>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/app/app.hpp"
#include "desktop/app/outcome.hpp"
#include "desktop/bridge/args.hpp"

namespace desktop {

// The answer's JSON text, or the error text as the handler gave it.
using Reply = std::function<void(Outcome<std::string>)>;

void dispatch(App& app, const std::string& name, const std::string& args_json, Reply reply);

struct Command;
using CommandTable = std::unordered_map<std::string, Command>;
// The same over a given table (the real one is built once from the modules' add_* functions).
void dispatch_with(const CommandTable& table, App& app, const std::string& name, const std::string& args_json,
                   Reply reply);

// ---- the command table, for the modules that add their own commands ----

using CommandRun = std::function<Outcome<std::string>(App& app, const Args& args)>;

struct Command {
  // Extracts the arguments in table order and runs the command; the first failing extraction
  // answers its error.
  CommandRun run;
  // Asynchronous commands run on the worker pool; a task that fails to finish answers
  // "{failure_label}: {failure}" (the label names the command's worker, e.g. "scan_start join").
  bool async = false;
  std::string failure_label;
  // Asynchronous commands that wait on the model server run on a pool of their own.
  bool model_server = false;
};

// Answers for handlers: a JSON value written compactly, or null.
Outcome<std::string> answer_json(const util::ordered_json& value);
Outcome<std::string> answer_null();

// The names of every command the real table answers, sorted.
std::vector<std::string> command_names();

// The commands of the desktop core (volumes, index queries, duplicates, scan and hash jobs, drafts).
void add_core_commands(CommandTable& table);
namespace telemetry {
// The usage-telemetry commands (screens, activity, update outcomes, consent).
void add_telemetry_commands(CommandTable& table);
}  // namespace telemetry

}  // namespace desktop
