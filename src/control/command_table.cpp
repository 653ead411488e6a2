#include "control/command_table.h"

#include "core/fileio.h"

namespace tidyd {
namespace {

std::vector<CommandRow>& table() {
  static std::vector<CommandRow> rows;
  return rows;
}

bool raw(const CommandRow& r) { return r.match == Match::Prefix || r.match == Match::Payload; }

bool begins(std::string_view buf, const CommandRow& r) {
  if (!buf.starts_with(r.word)) return false;
  return r.match == Match::Prefix || (buf.size() > r.word.size() && buf[r.word.size()] == ' ');
}

const CommandRow* find_line(Match match, std::string_view word) {
  for (const CommandRow& r : table())
    if (r.match == match && r.word.size() == word.size() && r.word == word) return &r;
  return nullptr;
}

std::string padded(std::string s, size_t width) {
  s.append(s.size() < width ? width - s.size() : 1, ' ');
  return s;
}

const char* match_name(Match m) {
  switch (m) {
    case Match::Exact: return "exact";
    case Match::Word: return "word";
    case Match::Prefix: return "prefix";
    case Match::Payload: return "payload";
  }
  return "?";
}

}  // namespace

bool register_command(CommandRow row) {
  if (row.word.empty() || !row.handler) return false;
  for (const CommandRow& r : table())
    if (r.word == row.word && r.match == row.match) return false;
  table().push_back(std::move(row));
  return true;
}

const CommandRow* find_framed_row(std::string_view buf) {
  for (const CommandRow& r : table())
    if (raw(r) && begins(buf, r)) return &r;
  return nullptr;
}

const CommandRow* find_command(std::string_view request, std::string_view& arg) {
  if (const CommandRow* r = find_framed_row(request)) {
    arg = request;
    return r;
  }
  std::string_view line = trim(request);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    arg = {};
    return find_line(Match::Exact, line);
  }
  arg = trim(line.substr(blank + 1));
  return find_line(Match::Word, line.substr(0, blank));
}

const std::vector<CommandRow>& command_rows() { return table(); }

std::string command_table_text() {
  std::string out;
  for (const CommandRow& r : table()) {
    out += padded(r.word, 18) + padded(match_name(r.match), 9) + padded(r.peer == Peer::Any ? "any" : "trusted", 9);
    out += r.runs == Runs::Worker ? "worker" : "loop";
    if (r.report) out += "  report";
    out += '\n';
  }
  return out;
}

void command_table_reset_for_test() { table().clear(); }

}  // namespace tidyd
