/*
 * Turns the argument text of one command into typed values, or into error texts of a fixed
 * wording. The Args constructor checks the nesting, then has the text read twice: once into a
 * value tree and once as a stream of events that records repeated keys, which the tree no longer
 * shows. A typed getter looks its key up, hands the value to a conversion that answers a bare
 * reason on failure, and wraps that reason with the key and command name. Action lists go one
 * level deeper: each element is read as an object or a positional array, and its repeated keys are
 * looked up by JSON pointer.
 */
#include "desktop/bridge/args.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace desktop {

using util::json;

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // The bytes must be unsigned: as a signed char, a UTF-8 byte from 0x80 up would be negative,
  // pass the test for control characters below and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// A double in the reader's form: decimal with at least one fractional digit for ordinary
// magnitudes ("1.5", "1000.0"), exponent form for very large or small ones ("1e16", "1.5e-7").
std::string float_form(double v) {
  // to_chars would spell these values its own way, so they are answered before any digits are
  // made.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Zero has to be named apart, since it lies below 1e-5 and would otherwise take the exponent
  // form. The upper bound is exclusive: 1e16 itself is written with an exponent.
  if (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, ec == std::errc{} ? end : buf);
    // The shortest fixed form of a whole number has no point: 1000 arrives as "1000" and leaves as
    // "1000.0", so it can't be mistaken for an integer in the message.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, ec == std::errc{} ? end : buf);
  // "1.5e-07" -> "1.5e-7", "1e+16" -> "1e16"
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  // to_chars writes a sign and at least two exponent digits. The sign goes first, then the leading
  // zeros, with one digit always kept: "-07" becomes "7" with neg set, and "+16" becomes "16".
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

// Makes a key usable as one step of a JSON pointer: "a/b~c" becomes "a~1b~0c". DuplicateFinder
// stores tokens in this form and Args::actions builds its pointer with it; a bare slash in a key
// would be split into two steps by DuplicateKeys::at.
std::string escape_pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Walks the text once and notes every object key that occurs twice in its object. A container's
// node in DuplicateKeys is made only when a repeat inside it needs one, each at most once.
class DuplicateFinder : public nlohmann::json_sax<json> {
 public:
  explicit DuplicateFinder(DuplicateKeys& out) : out_(out) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    begin_value();
    frames_.push_back({true, {}, {}, 0, kNoNode});
    return true;
  }
  // A failed insert means the key was already seen in this object. The node is asked for before
  // the token changes, which is fine because node_of uses only the tokens of the frames around
  // this one.
  bool key(string_t& key) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(key).second) out_.add(node_of(frames_.size() - 1), key);
    f.token = escape_pointer_token(key);
    return true;
  }
  bool end_object() override {
    // The closed frame has to go first, so that end_value advances the index of the array around
    // it and not the frame that just ended.
    frames_.pop_back();
    end_value();
    return true;
  }
  bool start_array(std::size_t) override {
    begin_value();
    frames_.push_back({false, {}, {}, 0, kNoNode});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    end_value();
    return true;
  }
  // Returning false stops the reading. parse_with_duplicates has already parsed the same text by
  // then, so malformed text has thrown earlier.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);
  // One open container. The frames from the root inwards, each with its current token, spell the
  // path to the value being read.
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string token;  // current key (objects) or index (arrays)
    std::size_t index;
    std::size_t node;  // kNoNode until a repeat below needs it
  };
  bool scalar() {
    begin_value();
    end_value();
    return true;
  }
  // In an array the token is the element's index and must be set before a nested container opens,
  // because a repeat inside it needs the path. In an object, key() has set the token already.
  void begin_value() {
    if (!frames_.empty() && !frames_.back().object) frames_.back().token = std::to_string(frames_.back().index);
  }
  void end_value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  // The node of frame `i`, made with those of the frames around it when missing.
  std::size_t node_of(std::size_t i) {
    // Goes outwards to the nearest frame that has a node, or to the root, then numbers the frames
    // inwards again. For a repeated "kind" in {"actions":[{...}]} the root is 0, child(0,
    // "actions") gives 1 and child(1, "0") gives 2, so the repeat is filed under node 2.
    std::size_t first = i;
    while (first > 0 && frames_[first].node == kNoNode) --first;
    if (frames_[first].node == kNoNode) frames_[first].node = 0;  // the root
    for (std::size_t k = first + 1; k <= i; ++k)
      frames_[k].node = out_.child(frames_[k - 1].node, frames_[k - 1].token);
    return frames_[i].node;
  }

  std::vector<Frame> frames_;
  DuplicateKeys& out_;
};

// nlohmann's is_number_integer is true for unsigned values too, and its parser stores non-negative
// literals as unsigned. Those are compared as unsigned, since a value above the signed maximum
// would turn negative when read as signed.
bool fits_i64(const json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() ||
          v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// The reader's conversions, as reasons.
Outcome<std::int64_t> as_i64(const json& v) {
  if (fits_i64(v)) return v.get<std::int64_t>();
  // Only an unsigned number above the signed maximum gets here, such as 9223372036854775808: right
  // type, wrong range. A value like 1.5 goes on to the type reason.
  if (v.is_number_unsigned()) return std::unexpected(reason_invalid_value(v, "i64"));
  return std::unexpected(reason_invalid_type(v, "i64"));
}

// A double such as 1e300 never reaches a conversion to int: outside int's range that is undefined.
Outcome<std::int32_t> as_i32(const json& v) {
  if (!v.is_number_integer()) return std::unexpected(reason_invalid_type(v, "i32"));
  // The two stored forms are compared separately. Reading a huge unsigned number as signed first
  // could make it negative and let it slip under the upper limit.
  const bool fits = v.is_number_unsigned()
                        ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                        : v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                              v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
  if (!fits) return std::unexpected(reason_invalid_value(v, "i32"));
  return static_cast<std::int32_t>(v.get<std::int64_t>());
}

Outcome<std::uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // A signed value can still be non-negative when it was not made by the parser, so the sign
    // decides and not the stored form. For -1 the reason is "invalid value: integer `-1`, expected
    // u64".
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::unexpected(reason_invalid_value(v, "u64"));
  }
  return std::unexpected(reason_invalid_type(v, "u64"));
}

Outcome<std::string> as_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(reason_invalid_type(v, "a string"));
}

Outcome<bool> as_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(reason_invalid_type(v, "a boolean"));
}

namespace {

// Quoted in this order by the unknown-variant reason; kind_info has to accept the same names.
const std::vector<std::string> kActionKinds = {"trash", "move", "rename", "mkdir"};

// What read_action needs to know about a kind. The order of the fields counts: it gives their
// positions in the array form and decides which missing field is reported first in the object
// form.
struct KindInfo {
  ActionKind kind;
  std::vector<std::string> fields;
  const char* variant;  // for the too-few-items reason
};

Outcome<KindInfo> kind_info(const json& tag) {
  if (!tag.is_string()) return std::unexpected(reason_invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  if (name == "trash")
    return KindInfo{ActionKind::Trash, {"path", "bytes"}, "struct variant ActionDto::Trash with 2 elements"};
  if (name == "move")
    return KindInfo{ActionKind::Move, {"from", "to"}, "struct variant ActionDto::Move with 2 elements"};
  if (name == "rename")
    return KindInfo{ActionKind::Rename, {"from", "to"}, "struct variant ActionDto::Rename with 2 elements"};
  if (name == "mkdir") return KindInfo{ActionKind::Mkdir, {"path"}, "struct variant ActionDto::Mkdir with 1 element"};
  return std::unexpected(reason_unknown_variant(name, kActionKinds));
}

// Stores one field value into the action; the reason when its type is wrong.
std::optional<std::string> set_field(ActionDto& a, const std::string& field, const json& v) {
  if (field == "bytes") {
    auto n = as_u64(v);
    if (!n) return n.error();
    a.bytes = *n;
    return std::nullopt;
  }
  auto s = as_string(v);
  if (!s) return s.error();
  // Whatever is neither path nor from lands in `to`, so callers may pass only field names taken
  // from KindInfo.
  if (field == "path")
    a.path = std::move(*s);
  else if (field == "from")
    a.from = std::move(*s);
  else
    a.to = std::move(*s);
  return std::nullopt;
}

}  // namespace

// Scalars are shown with their value, containers only by their sort, so a large argument doesn't
// end up in the message.
std::string reason_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_form(v.get<double>()));
    case json::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      return "null";
  }
  return "null";
}

std::string reason_invalid_type(const json& v, const std::string& expected) {
  return fmt::format("invalid type: {}, expected {}", reason_unexpected(v), expected);
}
// For a value of the right type that lies outside the range; a value of another type gets
// reason_invalid_type.
std::string reason_invalid_value(const json& v, const std::string& expected) {
  return fmt::format("invalid value: {}, expected {}", reason_unexpected(v), expected);
}
std::string reason_missing_field(const std::string& field) { return fmt::format("missing field `{}`", field); }
std::string reason_duplicate_field(const std::string& field) { return fmt::format("duplicate field `{}`", field); }
// For "copy" and the action kinds this gives: unknown variant `copy`, expected one of `trash`,
// `move`, `rename`, `mkdir`.
std::string reason_unknown_variant(const std::string& given, const std::vector<std::string>& expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) list += ", ";
    list += "`" + expected[i] + "`";
  }
  return fmt::format("unknown variant `{}`, expected one of {}", given, list);
}
std::string reason_invalid_length(std::size_t len, const std::string& expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

// Numbers start at 1 because 0 is the root, and they stay unique because entries are never
// removed. When the step is already known, try_emplace leaves it alone and its old number is
// answered.
std::size_t DuplicateKeys::child(std::size_t parent, const std::string& token) {
  const std::size_t next = children_.size() + 1;
  return children_.try_emplace({parent, token}, next).first->second;
}

// Follows the pointer one token at a time, comparing tokens in their escaped form. A step that was
// never recorded means that nothing at or below it repeats a key.
const std::set<std::string>* DuplicateKeys::at(std::string_view pointer) const {
  std::size_t node = 0;
  while (!pointer.empty()) {
    if (pointer[0] != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    auto it = children_.find({node, std::string(pointer.substr(0, end))});
    if (it == children_.end()) return nullptr;
    node = it->second;
    // The rest keeps its leading slash, which the next round checks and removes: "/actions/0"
    // yields "actions" and leaves "/0". After the last token the rest is empty and the loop ends.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  auto it = repeated_.find(node);
  return it == repeated_.end() ? nullptr : &it->second;
}

json parse_with_duplicates(const std::string& text, DuplicateKeys& duplicates) {
  // This pass comes first because it throws on malformed text, before anything is written to
  // `duplicates`. The second pass then sees only text that parsed, so its result needs no check.
  json value = json::parse(text);
  DuplicateFinder finder(duplicates);
  json::sax_parse(text, &finder);
  return value;
}

Outcome<ActionDto> read_action(const json& element, const std::set<std::string>* duplicates) {
  auto dup = [&](const std::string& k) { return duplicates && duplicates->count(k) > 0; };
  ActionDto a;
  if (element.is_object()) {
    // Checked before the lookup: the tree holds just one of the repeated values, so choosing a
    // kind from it would hide the conflict.
    if (dup("kind")) return std::unexpected(reason_duplicate_field("kind"));
    auto tag = element.find("kind");
    if (tag == element.end()) return std::unexpected(reason_missing_field("kind"));
    auto info = kind_info(*tag);
    if (!info) return std::unexpected(info.error());
    a.kind = info->kind;
    // Keys in the parsed object's order; keys of no field of the kind are ignored.
    std::set<std::string> seen;
    for (auto it = element.begin(); it != element.end(); ++it) {
      const std::string& k = it.key();
      // The filter comes before the duplicate check, so a repeated key that the kind doesn't use
      // is ignored as well. It also keeps unknown names away from set_field.
      if (std::find(info->fields.begin(), info->fields.end(), k) == info->fields.end()) continue;
      if (dup(k)) return std::unexpected(reason_duplicate_field(k));
      if (auto why = set_field(a, k, it.value())) return std::unexpected(*why);
      seen.insert(k);
    }
    // Runs after all present fields were read, so a wrong type is reported before a missing field:
    // {"kind":"move","to":5} fails on the integer, while {"kind":"move"} answers "missing field
    // `from`".
    for (const auto& f : info->fields) {
      if (!seen.count(f)) return std::unexpected(reason_missing_field(f));
    }
    return a;
  }
  // The positional form: the kind first, then its fields in KindInfo order, as in ["move", "a",
  // "b"]. It has no keys, so `duplicates` plays no part here.
  if (element.is_array()) {
    if (element.empty()) return std::unexpected(reason_missing_field("kind"));
    auto info = kind_info(element[0]);
    if (!info) return std::unexpected(info.error());
    a.kind = info->kind;
    const std::size_t given = element.size() - 1;
    for (std::size_t i = 0; i < info->fields.size(); ++i) {
      // Lengths are counted without the kind. For ["move", "a"] one field is given, so the second
      // round answers "invalid length 1, expected struct variant ActionDto::Move with 2 elements".
      if (i >= given) return std::unexpected(reason_invalid_length(i, info->variant));
      if (auto why = set_field(a, info->fields[i], element[i + 1])) return std::unexpected(*why);
    }
    // Surplus elements are reported only once the expected ones were read, so a wrong type among
    // those wins. For ["mkdir", "a", "b"] the answer is "invalid length 2, expected 1 element in
    // sequence".
    if (given > info->fields.size()) {
      const std::size_t n = info->fields.size();
      return std::unexpected(reason_invalid_length(
          given, n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n)));
    }
    return a;
  }
  return std::unexpected(reason_invalid_type(element, "internally tagged enum ActionDto"));
}

// All or nothing: the first element that can't be read ends the work with its reason, and the
// actions read before it are dropped.
Outcome<std::vector<ActionDto>> read_actions(const json& list, const DuplicateKeys& duplicates,
                                             const std::string& pointer) {
  if (!list.is_array()) return std::unexpected(reason_invalid_type(list, "a sequence"));
  std::vector<ActionDto> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto a = read_action(list[i], duplicates.at(pointer + "/" + std::to_string(i)));
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

Args::Args(std::string command, const std::string& args_json) : command_(std::move(command)) {
  // Measured on the raw text before parsing, so that the parser never meets deeper nesting. value_
  // stays null and find answers nullptr for each key.
  if (!util::nesting_within(args_json, kMaxArgNesting)) {
    too_deep_ = true;
    return;
  }
  try {
    // Empty text counts as an object without keys, so a command without arguments works and a
    // required key is reported as missing, not as a bytes payload.
    value_ = parse_with_duplicates(args_json.empty() ? std::string("{}") : args_json, duplicates_);
  } catch (const std::exception&) {
    // Not a JSON text: the shell handed raw bytes.
    bytes_payload_ = true;
  }
}

// The pointer leads into value_ and is good only as long as this Args lives. Text that parsed to
// something other than an object, such as a list, behaves as if it had no keys.
const json* Args::find(const std::string& key) const {
  if (bytes_payload_ || too_deep_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

std::string Args::invalid(const std::string& key, const std::string& why) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

// Names the real cause when find answered nullptr: the two payload states come first, and only a
// readable payload is said to lack the key.
std::string Args::missing(const std::string& key) const {
  if (too_deep_)
    return invalid(key, fmt::format("recursion limit exceeded: nested deeper than {} levels", kMaxArgNesting));
  if (bytes_payload_) {
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    command_, key));
  }
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::state_missing(const std::string& field) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command_);
}

namespace {
// `missing` is built by the caller in advance and used only when there is no value. A key that is
// present with null is not missing: it goes to the conversion, which answers "invalid type: null,
// expected i64" for as_i64.
template <class T, class F>
Outcome<T> take_required(const Args& args, const json* v, const std::string& key, std::string missing, F convert) {
  if (!v) return std::unexpected(std::move(missing));
  auto r = convert(*v);
  if (!r) return std::unexpected(args.invalid(key, r.error()));
  return std::move(*r);
}

// Absent when the key is missing or null.
template <class T, class F>
Outcome<std::optional<T>> take_optional(const Args& args, const json* v, const std::string& key, F convert) {
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = convert(*v);
  if (!r) return std::unexpected(args.invalid(key, r.error()));
  return std::optional<T>(std::move(*r));
}
}  // namespace

Outcome<std::int64_t> Args::i64(const std::string& key) const {
  return take_required<std::int64_t>(*this, find(key), key, missing(key), as_i64);
}
Outcome<std::optional<std::int64_t>> Args::opt_i64(const std::string& key) const {
  // find also answers nullptr for an unreadable payload, which take_optional would take for an
  // absent key; the error has to be returned before that.
  if (bytes_payload_ || too_deep_) return std::unexpected(missing(key));
  return take_optional<std::int64_t>(*this, find(key), key, as_i64);
}
Outcome<std::uint64_t> Args::u64(const std::string& key) const {
  return take_required<std::uint64_t>(*this, find(key), key, missing(key), as_u64);
}
Outcome<std::optional<std::uint64_t>> Args::opt_u64(const std::string& key) const {
  if (bytes_payload_ || too_deep_) return std::unexpected(missing(key));
  return take_optional<std::uint64_t>(*this, find(key), key, as_u64);
}
Outcome<std::optional<std::int32_t>> Args::opt_i32(const std::string& key) const {
  if (bytes_payload_) return std::unexpected(missing(key));
  return take_optional<std::int32_t>(*this, find(key), key, as_i32);
}
Outcome<bool> Args::boolean(const std::string& key) const {
  return take_required<bool>(*this, find(key), key, missing(key), as_bool);
}
Outcome<std::optional<bool>> Args::opt_bool(const std::string& key) const {
  if (bytes_payload_ || too_deep_) return std::unexpected(missing(key));
  return take_optional<bool>(*this, find(key), key, as_bool);
}
Outcome<std::string> Args::text(const std::string& key) const {
  return take_required<std::string>(*this, find(key), key, missing(key), as_string);
}
Outcome<std::optional<std::string>> Args::opt_text(const std::string& key) const {
  if (bytes_payload_ || too_deep_) return std::unexpected(missing(key));
  return take_optional<std::string>(*this, find(key), key, as_string);
}

Outcome<std::vector<ActionDto>> Args::actions(const std::string& key) const {
  const json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  // The key is escaped just as DuplicateFinder stored it, otherwise the lookups for the elements
  // would miss their repeated keys.
  auto r = read_actions(*v, duplicates_, "/" + escape_pointer_token(key));
  if (!r) return std::unexpected(invalid(key, r.error()));
  return r;
}

// Answers a pointer into this object's tree, so the Args must outlive its use. A key holding null
// succeeds and points to a null value; the caller has to deal with that.
Outcome<const json*> Args::raw(const std::string& key) const {
  const json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  return v;
}

}  // namespace desktop
