// The command table: one row per control command, read by the framing, the trust rule, the
// routing to the loop or a worker, the HTTP front and the workers alike.
//
// Registering a command (from src/daemon/, before the event loop starts; read-only afterwards):
//
//   register_command({.word = "RECYCLE_PURGE", .match = Match::Word, .runs = Runs::Worker,
//                     .handler = recycle_purge_reply});
//
// The handler gets the argument and returns the whole reply. An empty reply writes nothing and
// keeps the connection; a request that finds no row is an unknown command and closes it.
//   Exact    the trimmed line equals the word; the argument is empty.
//   Word     the trimmed line is the word, a blank and an argument (trimmed).
//   Prefix   the request begins with the word and is framed as HTTP (header block, then a body
//            of Content-Length bytes); the argument is the whole request. A command inside it
//            runs where its own row runs.
//   Payload  the request is the word, a blank, fields and a length n, a line feed and n bytes;
//            `length_field` counts the blank-separated fields up to the length; the argument is
//            the whole request.
// Rows default to trusted peers on the loop thread. Report sections are registered through
// register_report_section() in control/reports.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

enum class Match { Exact, Word, Prefix, Payload };
enum class Peer { Trusted, Any };  // Any: an ordinary peer may send it too
enum class Runs { Loop, Worker };   // Worker: slow; the connection goes to a worker thread

using CommandHandler = std::function<std::string(std::string_view arg)>;

struct CommandRow {
  std::string word;
  Match match = Match::Exact;
  Peer peer = Peer::Trusted;
  Runs runs = Runs::Loop;
  CommandHandler handler;
  int length_field = 0;  // Payload only
  // A report text: a reply string for the HTTP front or a worker carries "CONTENT n\n" first.
  bool report = false;
};

// Adds a row; false (and nothing added) when the word and match are already taken or the row
// has no handler.
bool register_command(CommandRow row);

// The row of a framed request and its argument; null for an unknown command.
const CommandRow* find_command(std::string_view request, std::string_view& arg);

// The row whose word starts the unframed bytes `buf` (Prefix and Payload rows only).
const CommandRow* find_framed_row(std::string_view buf);

// Every row in the order registered.
const std::vector<CommandRow>& command_rows();

// One line per row: word, match, peer, where it runs.
std::string command_table_text();

// Test seam: an empty table.
void command_table_reset_for_test();

}  // namespace tidyd
