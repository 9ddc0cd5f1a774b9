/*
 * Turns cleanup actions into JSON text and back, and holds the texts for action kinds, draft
 * summaries and draft states. Reading runs in two stages: a SAX handler builds a small tree that
 * still holds repeated keys, then the tree is checked against the field names of the chosen kind
 * and turned into an Action. Writing visits the variant and inserts members in declaration order,
 * so the text written can be read back here. The tag tables, the field table, the switch that
 * builds an action and the order of alternatives in Action share one index and must change
 * together.
 */
#include "core/draft/action.hpp"

#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace core::draft {
namespace {

// Merges several lambdas into one callable for std::visit. No lambda below takes a generic
// argument, so a new alternative in Action stops each visit from compiling until it is handled.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// The reader keeps every member of an object, repeated keys included, so a repeated field can be
// refused; nlohmann's own DOM would silently keep the last one.
struct Member;
// One JSON value; `type` tells which of the other fields holds it, and the rest keep their
// defaults. Int and UInt stay apart because the parser reports a number with a minus sign as
// signed and other whole numbers as unsigned.
struct Node {
  enum class Type { Null, Bool, Int, UInt, Float, String, Object, Array } type = Type::Null;
  bool boolean = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Member> members;  // not std::pair: a pair of an incomplete type is not allowed
  std::vector<Node> elems;
};
struct Member {
  Member(std::string k, Node v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Node second;
};

// The deepest nesting of objects and arrays accepted: the 128th open container passes, the 129th
// stops the parse. Destroying a Node recurses once per level, so this also bounds the call stack
// that needs.
constexpr std::size_t kMaxDepth = 128;

// Receives the parser's events in document order. Returning false from a handler stops the parse,
// and sax_parse then returns false as well. An instance serves one parse, since finish moves the
// tree out.
class Builder : public nlohmann::json_sax<util::json> {
 public:
  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n = of(Node::Type::Bool);
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n = of(Node::Type::Int);
    n.i = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n = of(Node::Type::UInt);
    n.u = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n = of(Node::Type::Float);
    n.f = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n = of(Node::Type::String);
    n.s = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  // The key arrives before its value, so it waits here until put or open takes it. Nested objects
  // can share the one slot because the outer key is already stored by the time an inner one is
  // read.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Result<Node> finish(bool parsed) {
    // Both tests count: text after a complete value leaves done_ true while the parser reports
    // failure. error_ holds the parser's message or the depth message from open.
    if (!parsed || !done_) return fail(Error::invalid_argument(error_.empty() ? "invalid JSON" : error_));
    return std::move(root_);
  }

 private:
  static Node of(Node::Type type) {
    Node n;
    n.type = type;
    return n;
  }
  // Attaches a finished scalar to the innermost open container, or makes it the whole document
  // when none is open.
  bool put(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Node* top = stack_.back();
    if (top->type == Node::Type::Object) {
      top->members.emplace_back(std::move(pending_key_), std::move(n));
    } else {
      top->elems.push_back(std::move(n));
    }
    return true;
  }
  // Attaches an empty container first and then stacks its address, so children are written
  // straight into their final place. The address holds because a parent gains no further entry
  // until this child is closed, so the vector around an open child cannot reallocate.
  bool open(Node::Type type) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Node n = of(type);
    Node* where = nullptr;
    if (stack_.empty()) {
      root_ = std::move(n);
      where = &root_;
    } else {
      Node* top = stack_.back();
      if (top->type == Node::Type::Object) {
        top->members.emplace_back(std::move(pending_key_), std::move(n));
        where = &top->members.back().second;
      } else {
        top->elems.push_back(std::move(n));
        where = &top->elems.back();
      }
    }
    stack_.push_back(where);
    return true;
  }
  bool close() {
    stack_.pop_back();
    // Closing the outermost container completes the document; an inner one only returns control to
    // its parent.
    if (stack_.empty()) done_ = true;
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;  // containers are only appended to while their children are open
  std::string pending_key_;
  std::string error_;
  bool done_ = false;
};

Result<Node> parse(std::string_view text) {
  Builder b;
  bool ok = false;
  // Exceptions raised while the tree is built, such as std::bad_alloc, leave as an InvalidArgument
  // result instead of passing through the callers.
  try {
    ok = util::json::sax_parse(text, &b);
  } catch (const std::exception& e) {
    return fail(Error::invalid_argument(e.what()));
  }
  return b.finish(ok);
}

// How the reader names a value it did not expect.
std::string unexpected(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Type::Int:
      return fmt::format("integer `{}`", n.i);
    case Node::Type::UInt:
      return fmt::format("integer `{}`", n.u);
    case Node::Type::Float:
      return fmt::format("floating point `{}`", util::double_text(n.f));
    case Node::Type::String:
      return "string " + util::dump(util::json(n.s));
    case Node::Type::Object:
      return "map";
    case Node::Type::Array:
      return "sequence";
  }
  return "value";
}

Error invalid_type(const Node& n, std::string_view expected) {
  return Error::invalid_argument(fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
}

// A tag's position is the index of its alternative in Action: "rename" is at 2, as Rename is.
// kind_tag, variant_of, kVariantNames, kFields and build all rely on this.
constexpr std::string_view kTags[] = {"trash", "move", "rename", "mkdir"};
constexpr std::string_view kVariantNames[] = {"Trash", "Move", "Rename", "Mkdir"};
// Field names of each variant in declaration order.
const std::vector<std::string_view> kFields[] = {{"path", "bytes"}, {"from", "to"}, {"from", "to"}, {"path"}};

Result<std::size_t> variant_of(const Node& tag) {
  if (tag.type != Node::Type::String) return fail(invalid_type(tag, "variant identifier"));
  for (std::size_t k = 0; k < std::size(kTags); ++k)
    if (tag.s == kTags[k]) return k;
  return fail(Error::invalid_argument(
      fmt::format("unknown variant `{}`, expected one of `trash`, `move`, `rename`, `mkdir`", tag.s)));
}

// Accepts an unsigned integer for `bytes` and a string for every other field. For `bytes`, 5
// passes, -5 is an invalid value, and 5.0 is an invalid type because it arrives as Float. A whole
// number above 2^64 - 1 also arrives as Float and is refused the same way.
Status check_field(const Node& value, std::string_view field) {
  if (field == "bytes") {
    if (value.type == Node::Type::UInt) return {};
    if (value.type == Node::Type::Int)
      return fail(Error::invalid_argument(fmt::format("invalid value: integer `{}`, expected u64", value.i)));
    return fail(invalid_type(value, "u64"));
  }
  if (value.type == Node::Type::String) return {};
  return fail(invalid_type(value, "a string"));
}

// The fields in declaration order, already type-checked.
Action build(std::size_t variant, const std::vector<const Node*>& f) {
  // Each index is in range and each union-like field is the filled one only because the callers
  // ran check_field on every entry and matched the count to kFields. The strings are copied, so
  // the action outlives the tree.
  switch (variant) {
    case 0:
      return Trash{f[0]->s, f[1]->u};
    case 1:
      return Move{f[0]->s, f[1]->s};
    case 2:
      return Rename{f[0]->s, f[1]->s};
    default:
      return Mkdir{f[0]->s};
  }
}

// Takes two passes, since the tag may follow the fields it gives meaning to. For
// {"from":"a","kind":"move","to":"b"} the first pass finds variant 1, the second fills `from` and
// `to`, and the result is Move{"a","b"}. Members with other names are ignored, even when repeated.
Result<Action> from_object(const Node& n) {
  const Node* tag = nullptr;
  for (const auto& [k, v] : n.members) {
    if (k != "kind") continue;
    if (tag) return fail(Error::invalid_argument("duplicate field `kind`"));
    tag = &v;
  }
  if (!tag) return fail(Error::invalid_argument("missing field `kind`"));
  auto variant = variant_of(*tag);
  if (!variant) return fail(variant.error());
  const auto& names = kFields[*variant];
  std::vector<const Node*> found(names.size(), nullptr);
  for (const auto& [k, v] : n.members) {
    for (std::size_t f = 0; f < names.size(); ++f) {
      if (k != names[f]) continue;
      // Tested before the type, so a repeated field is reported as duplicate even if its second
      // value has the wrong type.
      if (found[f]) return fail(Error::invalid_argument(fmt::format("duplicate field `{}`", k)));
      if (auto ok = check_field(v, names[f]); !ok) return fail(ok.error());
      found[f] = &v;
    }
  }
  for (std::size_t f = 0; f < names.size(); ++f)
    if (!found[f]) return fail(Error::invalid_argument(fmt::format("missing field `{}`", names[f])));
  return build(*variant, found);
}

// Reads the positional form, with the tag first and then exactly the fields in declaration order:
// ["trash","/a",5] has 2 + 1 elements and gives Trash{"/a",5}.
Result<Action> from_array(const Node& n) {
  if (n.elems.empty()) return fail(Error::invalid_argument("invalid length 0, expected internally tagged enum Action"));
  auto variant = variant_of(n.elems[0]);
  if (!variant) return fail(variant.error());
  const auto& names = kFields[*variant];
  // The reported length leaves out the tag, so ["trash","/a"] fails with length 1 where 2 elements
  // are expected.
  if (n.elems.size() != names.size() + 1)
    return fail(
        Error::invalid_argument(fmt::format("invalid length {}, expected struct variant Action::{} with {} elements",
                                            n.elems.size() - 1, kVariantNames[*variant], names.size())));
  std::vector<const Node*> found;
  for (std::size_t f = 0; f < names.size(); ++f) {
    if (auto ok = check_field(n.elems[f + 1], names[f]); !ok) return fail(ok.error());
    found.push_back(&n.elems[f + 1]);
  }
  return build(*variant, found);
}

Result<Action> from_node(const Node& n) {
  if (n.type == Node::Type::Object) return from_object(n);
  if (n.type == Node::Type::Array) return from_array(n);
  return fail(invalid_type(n, "internally tagged enum Action"));
}

}  // namespace

std::string_view kind_tag(const Action& action) { return kTags[action.index()]; }

// The views point into the action's own strings, so the action must outlive the result and stay
// unchanged while it is used.
std::vector<std::string_view> action_paths(const Action& action) {
  return std::visit(overloaded{
                        [](const Trash& a) { return std::vector<std::string_view>{a.path}; },
                        [](const Move& a) {
                          return std::vector<std::string_view>{a.from, a.to};
                        },
                        [](const Rename& a) {
                          return std::vector<std::string_view>{a.from, a.to};
                        },
                        [](const Mkdir& a) { return std::vector<std::string_view>{a.path}; },
                    },
                    action);
}

util::ordered_json to_json_ordered(const Action& action) {
  util::ordered_json j;
  j["kind"] = kind_tag(action);
  std::visit(overloaded{
                 [&](const Trash& a) {
                   j["path"] = a.path;
                   j["bytes"] = a.bytes;
                 },
                 [&](const Move& a) {
                   j["from"] = a.from;
                   j["to"] = a.to;
                 },
                 [&](const Rename& a) {
                   j["from"] = a.from;
                   j["to"] = a.to;
                 },
                 [&](const Mkdir& a) { j["path"] = a.path; },
             },
             action);
  return j;
}

util::json to_json_value(const Action& action) { return util::json(to_json_ordered(action)); }

std::string to_json_text(const Action& action) { return util::dump(to_json_ordered(action)); }

std::string to_json_text(const std::vector<Action>& actions) {
  util::ordered_json list = util::ordered_json::array();
  for (const auto& a : actions) list.push_back(to_json_ordered(a));
  return util::dump(list);
}

Result<Action> action_from_json_text(std::string_view text) {
  auto node = parse(text);
  if (!node) return fail(node.error());
  return from_node(*node);
}

// All or nothing: the first element that fails gives the error for the whole list. An empty array
// is valid and gives an empty list.
Result<std::vector<Action>> actions_from_json_text(std::string_view text) {
  auto node = parse(text);
  if (!node) return fail(node.error());
  if (node->type != Node::Type::Array) return fail(invalid_type(*node, "a sequence"));
  std::vector<Action> out;
  out.reserve(node->elems.size());
  for (const auto& e : node->elems) {
    auto a = from_node(e);
    if (!a) return fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

std::string summarize(const std::vector<Action>& actions) {
  std::uint64_t trash = 0, moves = 0, mkdirs = 0, bytes = 0;
  for (const auto& a : actions) {
    std::visit(overloaded{
                   [&](const Trash& t) {
                     ++trash;
                     // Compares with the room left before adding, because the unsigned sum would
                     // wrap. With 10 left below the maximum, a size of 20 exceeds it and the sum
                     // becomes the maximum, where it then stays.
                     bytes = t.bytes > std::numeric_limits<std::uint64_t>::max() - bytes
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : bytes + t.bytes;
                   },
                   [&](const Move&) { ++moves; },
                   [&](const Rename&) { ++moves; },
                   [&](const Mkdir&) { ++mkdirs; },
               },
               a);
  }
  return fmt::format("{} trash, {} move/rename, {} mkdir; {} bytes", trash, moves, mkdirs, bytes);
}

// The draft store writes these texts to the status column and compares against them in its
// updates, so changing one makes rows already stored under the old text unreadable to
// parse_status.
std::string_view status_text(DraftStatus status) {
  switch (status) {
    case DraftStatus::Proposed:
      return "proposed";
    case DraftStatus::Approved:
      return "approved";
    case DraftStatus::Applied:
      return "applied";
    case DraftStatus::Rejected:
      return "rejected";
  }
  // Reached only by a value outside the four enumerators.
  return "proposed";
}

Result<DraftStatus> parse_status(std::string_view text) {
  // Searches through status_text, so the two directions cannot disagree. A new status must be
  // added to this list too, or its stored text is refused.
  for (auto s : {DraftStatus::Proposed, DraftStatus::Approved, DraftStatus::Applied, DraftStatus::Rejected})
    if (text == status_text(s)) return s;
  return fail(Error::invalid_argument(fmt::format("unknown draft status: {}", text)));
}

}  // namespace core::draft
