// xpl-send -- sends one xPL message and exits.
//
//   xpl-send [-c|-s|-t|--type T] [--source ID] [--target ID] CLASS.TYPE [NAME=VALUE...]
//
// Every argument is checked against what the wire format can carry before the
// runtime starts, so a bad command line sends nothing at all.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "library_log.h"
#include "tool_common.h"

namespace {

using namespace xpltool;

constexpr const char* kTool = "xpl-send";
constexpr support::Logger kLog{kTool};
constexpr const char* kDefaultVendor = "quorvex";
constexpr const char* kDefaultDevice = "send";

// What the command line asks for, filled in completely by parseCommandLine before any xPL object
// exists. typeGiven separates the default command type from one chosen explicitly, so that
// switches naming two different types can be caught.
struct Request {
  xPL_MessageType type = xPL_MESSAGE_COMMAND;
  bool typeGiven = false;
  Identity source;
  Target target;
  std::string schemaClass;
  std::string schemaType;
  std::vector<std::pair<std::string, std::string>> body;
};

void printHelp() {
  std::printf(
      "usage: xpl-send [options] CLASS.TYPE [NAME=VALUE...]\n"
      "\n"
      "Sends one xPL message and exits.  Body pairs are sent in the order given.\n"
      "\n"
      "  -c                a command message (xpl-cmnd, the default)\n"
      "  -s                a status message (xpl-stat)\n"
      "  -t                a trigger message (xpl-trig)\n"
      "  --type TYPE       cmnd, stat or trig\n"
      "  --source ID       source vendor-device.instance (default quorvex-send.<host>)\n"
      "  --target TARGET   *, vendor-device.instance or XPL-GROUP.name (default *)\n"
      "%s"
      "%s"
      "\n"
      "Vendor and device are 1 to 8 letters or digits, the instance and a group\n"
      "name 1 to 16 letters, digits or '-'; schema class and type 1 to 8 letters,\n"
      "digits or '-'; body names 1 to 16 letters, digits or '-'.  Values may hold\n"
      "anything but control characters.  The whole message must fit in 1499 bytes.\n"
      "\n"
      "Example: xpl-send -c osd.basic command=write \"text=Door open\"\n"
      "\n"
      "Exit status: 0 when the message was sent, 1 for a bad command line\n"
      "(nothing is sent), 2 when xPL could not start (no usable network\n"
      "interface: the line says which and what to try) or the send failed.\n",
      kCommonSwitchesHelp, kHelpVersionHelp);
}

// Naming the same type twice, as in -c --type cmnd, is accepted. Naming a different type from the
// one already given is reported as a usage error.
void setType(Request* request, xPL_MessageType type) {
  if (request->typeGiven && request->type != type) {
    usageError(kTool, "more than one message type given");
  }
  request->type = type;
  request->typeGiven = true;
}

// Options are read first. The first remaining argument must be CLASS.TYPE, and each argument after
// it is one NAME=VALUE pair, kept in command-line order. opterr is 0 and the option string starts
// with ':', so getopt prints nothing itself: unknown options and missing arguments reach the
// default branch.
Request parseCommandLine(int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"type", required_argument, nullptr, 'T'},
      {"source", required_argument, nullptr, 'S'},
      {"target", required_argument, nullptr, 'G'},
      {nullptr, 0, nullptr, 0},
  };
  Request request;
  bool sourceGiven = false;
  opterr = 0;
  for (;;) {
    // Only -c, -s, -t and -h have short forms. --version, --type, --source and --target are long
    // options only.
    const int option = getopt_long(argc, argv, ":csth", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h':
        printHelp();
        std::exit(kExitOk);
      case 'V':
        printVersion(kTool);
        std::exit(kExitOk);
      case 'c': setType(&request, xPL_MESSAGE_COMMAND); break;
      case 's': setType(&request, xPL_MESSAGE_STATUS); break;
      case 't': setType(&request, xPL_MESSAGE_TRIGGER); break;
      case 'T': {
        // The match is case-sensitive, so "CMND" or "Stat" is rejected with the usage message.
        const std::string_view type = optarg;
        if (type == "cmnd") {
          setType(&request, xPL_MESSAGE_COMMAND);
        } else if (type == "stat") {
          setType(&request, xPL_MESSAGE_STATUS);
        } else if (type == "trig") {
          setType(&request, xPL_MESSAGE_TRIGGER);
        } else {
          usageError(kTool, "--type wants cmnd, stat or trig, not " + shown(type));
        }
        break;
      }
      case 'S':
        // A failed identity check is reported with a "source: " prefix, which marks the reason as
        // coming from --source.
        if (std::string reason = parseIdentity(optarg, &request.source); !reason.empty()) {
          usageError(kTool, "source: " + reason);
        }
        sourceGiven = true;
        break;
      case 'G':
        if (std::string reason = parseTarget(optarg, &request.target); !reason.empty()) usageError(kTool, reason);
        break;
      default:
        optionError(kTool, option, argv, kOptions);
    }
  }
  // optind is now the first argument getopt did not take as an option or an option's value.
  if (optind >= argc) usageError(kTool, "no schema given (CLASS.TYPE, e.g. osd.basic)");
  if (std::string reason = parseSchema(argv[optind], &request.schemaClass, &request.schemaType); !reason.empty()) {
    usageError(kTool, reason);
  }
  for (int i = optind + 1; i < argc; ++i) {
    std::string name;
    std::string value;
    if (std::string reason = parseBodyPair(argv[i], &name, &value); !reason.empty()) usageError(kTool, reason);
    request.body.emplace_back(std::move(name), std::move(value));
  }
  // The default source is only filled in after every option has been read, so a --source given
  // anywhere on the line takes precedence. The default is quorvex-send.<hostInstance()>.
  if (!sourceGiven) {
    request.source = {kDefaultVendor, kDefaultDevice, hostInstance()};
  }
  return request;
}

// Picks the constructor that matches the parsed target kind: broadcast, group name or full device
// identity. It returns nullptr when the library creates no message. Otherwise it adds the schema,
// then the body pairs in the order they were given.
xPL_MessagePtr buildMessage(xPL_ServicePtr service, const Request& request) {
  xPL_MessagePtr message = nullptr;
  switch (request.target.kind) {
    case TargetKind::kBroadcast:
      message = xPL_createBroadcastMessage(service, request.type);
      break;
    case TargetKind::kGroup:
      message = xPL_createGroupTargetedMessage(service, request.type, request.target.group.c_str());
      break;
    case TargetKind::kDevice:
      message = xPL_createTargetedMessage(service, request.type, request.target.device.vendor.c_str(),
                                          request.target.device.device.c_str(),
                                          request.target.device.instance.c_str());
      break;
  }
  // Without a message there is nowhere to put the schema or the body, so the null is passed up to
  // the caller.
  if (message == nullptr) return nullptr;
  xPL_setSchema(message, request.schemaClass.c_str(), request.schemaType.c_str());
  for (const auto& [name, value] : request.body) xPL_addMessageNamedValue(message, name.c_str(), value.c_str());
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  support::routeLibraryLines(kLog);
  takeCommonSwitches(kTool, &argc, argv);
  const Request request = parseCommandLine(argc, argv);

  // The service and the message are made before the runtime starts (neither
  // needs it): a message the writer would refuse as too long is a usage
  // error, and nothing has been opened or sent.
  xPL_ServicePtr service = xPL_createService(request.source.vendor.c_str(), request.source.device.c_str(),
                                             request.source.instance.c_str());
  // A null service leaves message null as well. That message is not sent, and the run ends with
  // the failure status.
  xPL_MessagePtr message = service != nullptr ? buildMessage(service, request) : nullptr;
  // Because this check runs before xPL_initialize, an oversized message is a command-line error
  // (status 1) rather than a send failure (status 2).
  if (const int length = xPL_getFormattedLength(message); length > XPL_MAX_MESSAGE_BYTES) {
    usageError(kTool, "the message would be " + std::to_string(length) + " bytes; the limit is " +
                          std::to_string(XPL_MAX_MESSAGE_BYTES));
  }

  // Hub mode: the receiving socket takes a free port and never competes with
  // a hub for 3865; the message itself is broadcast on port 3865 either way.
  bool sent = false;
  if (!xPL_initialize(xcViaHub)) {
    kLog.error("unable to start xPL");
  } else {
    // Sending happens only after the runtime has started. Any failure here, including a message
    // that was never built, gives exit status 2.
    sent = message != nullptr && xPL_sendMessage(message) == TRUE;
    if (!sent) kLog.error("the message could not be sent");
  }
  // The message and the service are released whether or not the send succeeded. xPL_shutdown runs
  // on every path that reaches this point, including when initialization failed.
  if (message != nullptr) xPL_releaseMessage(message);
  if (service != nullptr) xPL_releaseService(service);
  xPL_shutdown();
  return sent ? kExitOk : kExitFailure;
}
