/*
 * Reads a message in two passes. The first streams the tokens through Scan, which builds no value
 * and remembers the run key, the id, the command and the place reached. A message without the
 * right key is dropped; one with a fault is refused, if its id and command came before the fault,
 * and otherwise dropped. Only a text that passes whole is parsed into a value, whose members are
 * then checked for their types.
 */
#include "shell/message.hpp"

#include <optional>

#include "base/json_read.hpp"
#include "shell/call.hpp"

namespace zorv::shell {

namespace {

using nlohmann::json;

// Follows the token stream: the depth, the message's own scalar members as
// they come, and which member (and which argument) is being read, so that a
// fault can be told in terms of the call.
class Scan {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t value) {
    // Depth 1 is the message itself, so an "id" inside the arguments is not taken for the call's.
    // A negative or fractional number comes through another callback and does not set id_.
    if (nesting_.depth() == 1 && member_ == "id") id_ = value;
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t& value) {
    if (nesting_.depth() == 1 && member_ == "key") key_ = value;
    if (nesting_.depth() == 1 && member_ == "cmd") cmd_ = value;
    return scalar();
  }
  bool binary(binary_t&) { return scalar(); }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    if (nesting_.depth() == 1) {
      member_ = name;
    } else if (nesting_.depth() == 2 && member_ == "args") {
      argument_ = name;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    const std::string what = error.what();
    // The parser has no separate code for this case, so its wording is searched; a change of that
    // wording would lead to the general text below.
    if (what.find("surrogate") != std::string::npos) {
      fault_ = "holds a lone UTF-16 surrogate (byte " + std::to_string(position) + ")";
    } else {
      fault_ = "is not valid JSON (byte " + std::to_string(position) + ")";
    }
    return false;
  }

  bool top_is_object() const { return top_is_object_; }
  const std::optional<std::string>& run_key() const { return key_; }
  const std::optional<std::uint64_t>& id() const { return id_; }
  const std::optional<std::string>& cmd() const { return cmd_; }
  const std::string& fault() const { return fault_; }
  // The argument (or, outside `args`, the member) where the fault came.
  std::string fault_place() const {
    if (member_ == "args" && nesting_.depth() >= 2 && !argument_.empty()) return argument_;
    return member_.empty() ? std::string("args") : member_;
  }

 private:
  bool scalar() {
    if (nesting_.depth() == 0) return false;  // a message is an object
    if (nesting_.depth() == 1) member_done();
    return true;
  }
  bool open() {
    if (nesting_.depth() == 0) top_is_object_ = true;
    // Returning false stops the parser at once, so a deeply nested text is given up at the limit
    // and not read to its end.
    if (!nesting_.open()) {
      fault_ = "is nested deeper than " + std::to_string(nesting_.limit()) + " levels";
      return false;
    }
    return true;
  }
  bool close() {
    nesting_.close();
    if (nesting_.depth() == 1) member_done();
    // Back at the level of the arguments after a nested one: its name goes, so that a fault before
    // the next name is placed at "args".
    if (nesting_.depth() == 2 && member_ == "args") argument_.clear();
    return true;
  }
  // A member of the message has been read completely.
  void member_done() {
    if (member_ == "args") argument_.clear();
  }

  JsonNesting nesting_{max_message_depth};
  bool top_is_object_ = false;
  std::string member_;
  std::string argument_;
  std::optional<std::string> key_;
  std::optional<std::uint64_t> id_;
  std::optional<std::string> cmd_;
  std::string fault_;
};

}  // namespace

ReadMessage read_bridge_message(std::string_view text, std::string_view key) {
  Scan scan;
  // The last argument is strict: text after the end of the message is a fault too.
  const bool whole = json::sax_parse(text, &scan, json::input_format_t::json, true);
  if (!scan.top_is_object() || !scan.run_key() || *scan.run_key() != key) return DroppedMessage{};
  if (!whole) {
    // Members are kept as they come, so a fault before the id or the command leaves no call to
    // answer.
    if (!scan.id() || !scan.cmd()) return DroppedMessage{};
    return RefusedMessage{*scan.id(), *scan.cmd(), argument_message(*scan.cmd(), scan.fault_place(),
                                                                     "the message " + scan.fault())};
  }

  // Read through once already: the value is well formed and shallow.
  json message = json::parse(text, nullptr, false);
  const auto id = message.find("id");
  const auto cmd = message.find("cmd");
  // The types are checked again because the scan keeps the last value that fitted, while the
  // parsed value holds the last of all: with "id": 7 and then "id": "x" the scan has 7, but the
  // message is dropped here.
  if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() || !cmd->is_string()) {
    return DroppedMessage{};
  }
  BridgeMessage out{id->get<std::uint64_t>(), cmd->get<std::string>(), json::object()};
  // Missing and null arguments both leave the empty object set above, so args is an object in
  // every BridgeMessage made here.
  if (const auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_object()) {
      return RefusedMessage{out.id, out.cmd, argument_message(out.cmd, "args", "expected an object")};
    }
    out.args = std::move(*a);
  }
  return out;
}

}  // namespace zorv::shell
