/*
 * Reads a server's command line into Options, with the switches shared by the servers and those
 * the calling tool adds. Each rule's function checks its value and stores it straight into the
 * caller's Options, so after a mistake these may be partly filled. What depends on several options
 * is settled only after all have been read.
 */
#include "tools/kvt-server/server_options.h"

#include "tools/kvt-common/parse.h"

namespace kvtserver {

Parsed ParseOptions(int argc, char** argv, const std::vector<kvtcommon::OptionRule>& toolOptions,
                    Options* options, std::string* error) {
  using kvtcommon::OptionValue;
  bool help = false;
  std::vector<kvtcommon::OptionRule> table = {
      {"--read-only", OptionValue::None,
       [&](const std::string&, std::string*) { return options->readOnly = true; }},
      {"--port", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         if (kvtcommon::ParsePort(value, &options->port)) return true;
         *why = "not a port number (1 to 65535)";
         return false;
       }},
      {"--listen", OptionValue::Required,
       [&](const std::string& value, std::string*) {
         options->listen = value;
         return true;
       }},
      {"--allow", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         return allowlist::ParseNetworks(value, &options->allow, why);
       }},
      {"--kvt", OptionValue::Required,
       [&](const std::string& value, std::string* why) {
         if (kvtcommon::ParseHostPort(value, &options->kvtHost, &options->kvtPort)) return true;
         *why = "expected HOST:PORT, PORT from 1 to 65535";
         return false;
       }},
  };
  // The tool's rules join the shared ones in a single table, so both kinds can be mixed on the
  // command line.
  table.insert(table.end(), toolOptions.begin(), toolOptions.end());
  const kvtcommon::OptionsRead read =
      kvtcommon::ReadOptions(kvtcommon::ArgumentsOf(argc, argv), kvtcommon::WithHelp(&help, table));
  // Looked at before the mistake, so a command line with both shows the help.
  if (help) return Parsed::Help;
  if (read.mistake != kvtcommon::OptionMistake::None) {
    *error = read.message;
    return Parsed::Mistake;
  }
  // Waits until here because --allow may come after --listen. With neither, only this computer can
  // connect; --allow alone opens every address, and an address given with --listen stays as it is.
  if (options->listen.empty()) options->listen = options->allow.empty() ? "127.0.0.1" : "0.0.0.0";
  return Parsed::Serve;
}

// The port is printed from kPort, so the help follows the constant, while the listening defaults
// in the text must be kept in step with ParseOptions by hand.
void PrintSharedOptions(std::FILE* to) {
  std::fprintf(
      to,
      "  --listen ADDRESS   local IPv4 address to listen on (default 127.0.0.1, or every\n"
      "                     address, 0.0.0.0, with --allow)\n"
      "  --allow NETWORK    admit only these clients, e.g. 192.168.1.0/24 or 192.168.1.20;\n"
      "                     repeatable; add 127.0.0.1 for programs on this computer\n"
      "  --read-only        answer reads, refuse every change to the receiver\n"
      "  --kvt HOST:PORT    KVTBridge to serve from (default 127.0.0.1:%u)\n",
      static_cast<unsigned>(kvtbridge::kPort));
}

}  // namespace kvtserver
