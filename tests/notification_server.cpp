// notification-server -- a desktop notification server for the tests: owns
// org.freedesktop.Notifications on the session bus (DBUS_SESSION_BUS_ADDRESS)
// and writes one line per Notify call on standard output:
//
//   notify app="tarnwick" replaces=0 icon="" summary="Door open" body="" actions=0 hints=category:"im" expire=-1
//
// Strings are written between double quotes with '"' and '\' escaped.
//
//   --silent       never answer a call (a server that hangs)
//   -t SECONDS     exit after this long (default 60); the tests stop it sooner
//
// "ready" is written once the name is owned.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// With --silent every handler still logs but sends no reply, so each caller waits until its own
// timeout.
bool silent = false;
// Ids start at 1 and grow only when a Notify is answered, so silent calls use none.
unsigned nextId = 1;

// Escapes only the quote and the backslash; for example, say "hi" becomes "say \"hi\"" including
// the outer quotes.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + "\"";
}

// Reads the a{sv} hints, keeping the string values.
int readHints(sd_bus_message* call, std::string& hints) {
  int status = sd_bus_message_enter_container(call, 'a', "{sv}");
  if (status < 0) return status;
  // Entering a dictionary entry answers 0 once the array is exhausted, which ends the loop; a
  // negative value also ends it and is returned below.
  while ((status = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((status = sd_bus_message_read(call, "s", &key)) < 0) return status;
    const char* contents = nullptr;
    // Reads the variant's signature without consuming it, so the value can then be read as a
    // string or skipped.
    if ((status = sd_bus_message_peek_type(call, nullptr, &contents)) < 0) return status;
    if (std::strcmp(contents, "s") == 0) {
      const char* value = nullptr;
      if ((status = sd_bus_message_read(call, "v", "s", &value)) < 0) return status;
      hints += (hints.empty() ? "" : ",") + std::string(key) + ":" + quoted(value);
    } else {
      if ((status = sd_bus_message_skip(call, "v")) < 0) return status;
      // A value that is not a string is written as its signature only; a byte-valued urgency hint,
      // for instance, becomes urgency:(y).
      hints += (hints.empty() ? "" : ",") + std::string(key) + ":(" + contents + ")";
    }
    if ((status = sd_bus_message_exit_container(call)) < 0) return status;
  }
  if (status < 0) return status;
  return sd_bus_message_exit_container(call);
}

int onNotify(sd_bus_message* call, void*, sd_bus_error*) {
  const char* app = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int status = sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, &body);
  if (status < 0) return status;
  char** actions = nullptr;
  // read_strv hands over a newly allocated array; the loop below frees each string while counting
  // them, then the array itself.
  if ((status = sd_bus_message_read_strv(call, &actions)) < 0) return status;
  int actionCount = 0;
  for (char** a = actions; a != nullptr && *a != nullptr; ++a, ++actionCount) std::free(*a);
  std::free(actions);
  std::string hints;
  if ((status = readHints(call, hints)) < 0) return status;
  std::int32_t expire = 0;
  if ((status = sd_bus_message_read(call, "i", &expire)) < 0) return status;
  std::printf("notify app=%s replaces=%u icon=%s summary=%s body=%s actions=%d hints=%s expire=%d\n",
              quoted(app).c_str(), replaces, quoted(icon).c_str(), quoted(summary).c_str(), quoted(body).c_str(),
              actionCount, hints.c_str(), expire);
  std::fflush(stdout);
  // Returning 1 marks the call handled while sending no reply.
  if (silent) return 1;
  return sd_bus_reply_method_return(call, "u", nextId++);
}

int onServerInformation(sd_bus_message* call, void*, sd_bus_error*) {
  std::fprintf(stderr, "notification-server: asked for its name\n");
  if (silent) return 1;
  // The four strings are the server's name, vendor, version and the specification version it
  // claims.
  return sd_bus_reply_method_return(call, "ssss", "test-notification-server", "quorvex", "1.0", "1.2");
}

int onCapabilities(sd_bus_message* call, void*, sd_bus_error*) {
  if (silent) return 1;
  // The 1 is the count of strings that follow in the array.
  return sd_bus_reply_method_return(call, "as", 1, "body");
}

int onClose(sd_bus_message* call, void*, sd_bus_error*) {
  if (silent) return 1;
  return sd_bus_reply_method_return(call, "");
}

// The object table: Notify's signature fixes the read order used in onNotify.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, 0),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", onServerInformation, 0),
    SD_BUS_METHOD("GetCapabilities", "", "as", onCapabilities, 0),
    SD_BUS_METHOD("CloseNotification", "u", "", onClose, 0),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silent") == 0) {
      silent = true;
    } else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      // A value atoi cannot read gives 0, so the loop below ends at once.
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: notification-server [--silent] [-t SECONDS]\n");
      return 2;
    }
  }
  sd_bus* bus = nullptr;
  // The user bus is the one DBUS_SESSION_BUS_ADDRESS names.
  int status = sd_bus_open_user(&bus);
  if (status >= 0)
    status = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", kVtable, nullptr);
  // With no flags the request fails when another process already owns the name, rather than
  // queueing or taking it over.
  if (status >= 0) status = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
  if (status < 0) {
    std::fprintf(stderr, "notification-server: %s\n", std::strerror(-status));
    return 1;
  }
  // Written only after the name is owned, so a test that waits for this line can call Notify at
  // once.
  std::puts("ready");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    status = sd_bus_process(bus, nullptr);
    if (status < 0) {
      std::fprintf(stderr, "notification-server: %s\n", std::strerror(-status));
      return 1;
    }
    // A positive result means a message was handled and more may be queued, so the loop processes
    // again before waiting.
    if (status > 0) continue;
    sd_bus_wait(bus, 100000);  // µs: the deadline is looked at ten times a second
  }
  // Flushes replies still queued before closing the connection.
  sd_bus_flush_close_unref(bus);
  return 0;
}
