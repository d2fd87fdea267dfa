/* A plain C program against the public header: it must compile as C11 and
 * link with the library.  Exercises a few calls that need no network. */
#include <stdio.h>
#include <string.h>

#include "xPL.h"

static int failures = 0;
static int errorLines = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "c_api_test: FAILED: %s\n", what);
    failures++;
  }
}

static void countErrors(int level, const char *text, xPL_ObjectPtr userValue) {
  if (level == XPL_LOG_ERROR && strcmp(text, "seen") == 0) ++*(int *)userValue;
}

int main(void) {
  xPL_NameValueListPtr list = xPL_newNamedValueList();
  int value = 0;

  check(xPL_strcmpIgnoreCase("abc", "ABC") == 0, "strcmpIgnoreCase ignores case");
  check(strcmp(xPL_intToHex(255), "FF") == 0, "intToHex(255)");
  check(xPL_strToInt("42", &value) == TRUE && value == 42, "strToInt(42)");

  xPL_addNamedValue(list, "command", "write");
  check(strcmp(xPL_getNamedValue(list, "COMMAND"), "write") == 0, "named value lookup");
  xPL_freeNamedValueList(list);

  check(xPL_getFD() == -1, "runtime is down");
  /* A C caller may pass any int as a message type. */
  check(strcmp(xPL_getMessageTypeWord(xPL_MESSAGE_STATUS), "xpl-stat") == 0, "type word of status");
  check(xPL_getMessageTypeWord((xPL_MessageType)4) == NULL, "no type word for 4");
  check(xPL_getMessageTypeWord((xPL_MessageType)-1) == NULL, "no type word for -1");
  check(xPL_getParsedConnectionType() == xcViaHub, "parsed connection type");

  xPL_setLogHandler(countErrors, &errorLines);
  xPL_Error("seen");
  xPL_setLogHandler(NULL, NULL);
  check(errorLines == 1, "log handler sees an error line");

  if (failures == 0) printf("c_api_test: OK\n");
  return failures == 0 ? 0 : 1;
}
