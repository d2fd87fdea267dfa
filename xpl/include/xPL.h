/*
 * xPL.h -- public interface of the xPL protocol library (libxpl).
 *
 * This header is plain C and is included by C and C++ programs alike.
 *
 * Conventions
 *   - Bool is an int holding FALSE (0) or TRUE (1).
 *   - String is a NUL-terminated 8-bit text.  Texts passed in (const char *)
 *     are copied; the caller keeps its own.  Texts handed out by the library
 *     (String results and record fields) stay owned by the library record
 *     they belong to and must not be freed or kept past the next change of
 *     that record, unless an operation says the caller owns its result
 *     (then it is given back with xPL_FreeStr).
 *   - Records are handled through pointer types with the suffix Ptr.  Their
 *     fields are public for reading; change them only through the
 *     operations below.
 *   - Failures are results (FALSE or a null pointer) and log lines; the
 *     library never aborts and never throws.
 *   - The library is single-threaded: call it from one thread only, and
 *     never from a signal handler.
 */
#ifndef XPL_H
#define XPL_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define XPL_API __attribute__((visibility("default")))
#define XPL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define XPL_API
#define XPL_PRINTF(fmt, args)
#endif

/* ------------------------------------------------------------------------
 * Shared types
 * ---------------------------------------------------------------------- */

typedef int Bool;
#ifndef TRUE
enum { FALSE = 0, TRUE = 1 };
#endif

typedef char *String;
typedef void *xPL_ObjectPtr;

typedef enum {
  xPL_MESSAGE_ANY = 0,
  xPL_MESSAGE_COMMAND = 1,
  xPL_MESSAGE_STATUS = 2,
  xPL_MESSAGE_TRIGGER = 3
} xPL_MessageType;

typedef enum { xcStandAlone = 0, xcViaHub = 1, xcAuto = 2 } xPL_ConnectType;

typedef enum {
  xPL_CONFIG_OPTIONAL = 0,
  xPL_CONFIG_MANDATORY = 1,
  xPL_CONFIG_RECONF = 2
} xPL_ConfigurableType;

/* ------------------------------------------------------------------------
 * Name/value lists (xPL-utils)
 * ---------------------------------------------------------------------- */

typedef struct {
  String itemName;  /* owned store text, case as first given */
  String itemValue; /* owned store text, null, or (isBinary) heap bytes */
  Bool isBinary;
  int binaryLength; /* bytes in a binary value */
} xPL_NameValuePair, *xPL_NameValuePairPtr;

typedef struct {
  int namedValueCount;
  int namedValueAlloc; /* grows by 8, never shrinks */
  xPL_NameValuePairPtr *namedValues;
} xPL_NameValueList, *xPL_NameValueListPtr;

/* ------------------------------------------------------------------------
 * Messages (xPL-message)
 * ---------------------------------------------------------------------- */

typedef struct {
  xPL_MessageType messageType;
  int hopCount;
  Bool receivedMessage;

  String sourceVendor; /* on a sendable message: the service's own texts */
  String sourceDeviceID;
  String sourceInstanceID;

  Bool isGroupMessage;
  String groupName; /* received: "XPL-GROUP.<g>"; sendable: "<g>" only */

  Bool isBroadcastMessage;
  String targetVendor;
  String targetDeviceID;
  String targetInstanceID;

  String schemaClass;
  String schemaType;

  xPL_NameValueListPtr messageBody; /* stays attached across reuse */
} xPL_Message, *xPL_MessagePtr;

/* ------------------------------------------------------------------------
 * Services, listeners and configurables (xPL-service, xPL-listeners,
 * xPL-config)
 * ---------------------------------------------------------------------- */

typedef struct xPL_ServiceRecord xPL_Service, *xPL_ServicePtr;

typedef void (*xPL_rawListener)(String theData, int dataLen, xPL_ObjectPtr userValue);
typedef void (*xPL_messageListener)(xPL_MessagePtr theMessage, xPL_ObjectPtr userValue);
typedef void (*xPL_ServiceListener)(xPL_ServicePtr theService, xPL_MessagePtr theMessage,
                                    xPL_ObjectPtr userValue);
typedef void (*xPL_ServiceConfigChangedListener)(xPL_ServicePtr theService,
                                                 xPL_ObjectPtr userValue);

typedef struct {
  xPL_MessageType matchMessageType; /* xPL_MESSAGE_ANY matches every type */
  String matchSchemaClass;          /* null matches every class */
  String matchSchemaType;           /* null matches every type */
  xPL_ObjectPtr userValue;
  xPL_ServiceListener serviceListener;
} xPL_ServiceListenerDef, *xPL_ServiceListenerDefPtr;

typedef struct {
  xPL_ServiceConfigChangedListener changeListener;
  xPL_ObjectPtr userValue;
} xPL_ServiceChangedListenerDef, *xPL_ServiceChangedListenerDefPtr;

typedef struct {
  xPL_MessageType matchOnMessageType; /* xPL_MESSAGE_ANY: any */
  String matchOnVendor;               /* null: any */
  String matchOnDeviceID;
  String matchOnInstanceID;
  String matchOnSchemaClass;
  String matchOnSchemaType;
} xPL_ServiceFilter, *xPL_ServiceFilterPtr;

/* Where a configurable item's new values come from. */
typedef enum {
  xPL_CONFIG_FROM_FILE = 0,   /* the saved file, read before the service starts */
  xPL_CONFIG_FROM_NETWORK = 1 /* a config.response */
} xPL_ConfigSource;

/* An application's check of the values an installation would give one of
 * its configurable items, called before anything of that installation is
 * cleared or installed.  values[0] to values[valueCount - 1] are the item's
 * whole new list in order (at most its maximum count; an entry is null for
 * a value without text; valueCount may be 0).  The texts belong to the
 * library and live until the check returns.
 *
 * Answers -1 to accept the list, or the index of a value it refuses; any
 * other answer refuses the list as a whole.  A refused list is never
 * installed nor written to the file:
 *   - from the network, the item keeps its current values (the other items
 *     of the response are installed as usual);
 *   - from the file, the refused entry alone is dropped and the check is
 *     asked again about the rest (a whole-list refusal drops them all).
 * The library writes only a debug line about a refusal: the check says why,
 * in its own words.  It must not change the service's configuration. */
typedef int (*xPL_ConfigurableItemCheck)(xPL_ServicePtr theService, const char *itemName,
                                         const char *const *values, int valueCount,
                                         xPL_ConfigSource source, xPL_ObjectPtr userValue);

typedef struct {
  String itemName; /* owned copy; matched ignoring case */
  xPL_ConfigurableItemCheck check;
  xPL_ObjectPtr userValue;
} xPL_ConfigurableItemCheckDef;

typedef struct {
  String itemName;
  xPL_ConfigurableType itemType;
  int maxValueCount; /* always >= 1 */
  int itemFlags;     /* XPL_CONFIG_* bits given when it was declared */
  int valueCount;
  int valueAllocCount;
  String *valueList; /* null until the first value is added */
} xPL_ServiceConfigurable, *xPL_ServiceConfigurablePtr;

struct xPL_ServiceRecord {
  Bool serviceEnabled;

  String serviceVendor;
  String serviceDeviceID;
  String serviceInstanceID;
  String serviceVersion; /* null when none */

  int groupCount;
  int groupAllocCount;
  String *groupList;

  Bool ignoreBroadcasts;
  int heartbeatInterval; /* seconds */
  time_t lastHeartbeatAt; /* 0 = never */
  xPL_MessagePtr heartbeatMessage;

  Bool configurableService;
  Bool serviceConfigured;
  String configFileName;

  int configChangedCount;
  int configChangedAllocCount;
  xPL_ServiceChangedListenerDef *changedListenerList;

  int configCount;
  int configAllocCount;
  xPL_ServiceConfigurable *configList;

  int filterCount;
  int filterAllocCount;
  xPL_ServiceFilter *messageFilterList;

  Bool reportOwnMessages;

  int listenerCount;
  int listenerAllocCount;
  xPL_ServiceListenerDef *serviceListenerList;

  int itemCheckCount;
  int itemCheckAllocCount;
  xPL_ConfigurableItemCheckDef *itemCheckList;

  /* TRUE while the file lacks the configuration in use: the last save
   * failed (said in an error line).  Saving is tried again at each change
   * and once a minute from the event loop until it succeeds. */
  Bool configSavePending;
};

/* Event loop callbacks. */
typedef void (*xPL_IOHandler)(int theFD, int thePollInfo, int userValue);
typedef void (*xPL_TimeoutHandler)(int elapsedSeconds, xPL_ObjectPtr userValue);

/* ------------------------------------------------------------------------
 * Public globals
 * ---------------------------------------------------------------------- */

/* The receiving xPL socket; -1 while the runtime is down. */
XPL_API extern int xPLFD;
/* Process id recorded at the last successful start-up. */
XPL_API extern int xPLPID;

/* ------------------------------------------------------------------------
 * Logging and utilities (xPL-utils)
 * ---------------------------------------------------------------------- */

XPL_API void xPL_Debug(const char *theFormat, ...) XPL_PRINTF(1, 2);
XPL_API void xPL_Error(const char *theFormat, ...) XPL_PRINTF(1, 2);
XPL_API Bool xPL_isDebugging(void);
XPL_API void xPL_setDebugging(Bool isDebugging);

XPL_API void xPL_Upcase(String target);
XPL_API int xPL_strcmpIgnoreCase(const char *textA, const char *textB);
XPL_API int xPL_strncmpIgnoreCase(const char *textA, const char *textB, int maxChars);

/* Both answer in one shared static buffer, overwritten by the next call of
 * either. */
XPL_API String xPL_intToHex(int theValue);
XPL_API String xPL_intToStr(int theValue);
XPL_API Bool xPL_hexToInt(const char *theHexValue, int *theValue);
XPL_API Bool xPL_strToInt(const char *theValue, int *theResult);

XPL_API xPL_ConnectType xPL_getParsedConnectionType(void);
/* Takes the library's switches off the command line (argv[0] stays) and
 * acts on them: "-interface NAME", "--interface NAME" or "--interface=NAME"
 * names the interface (xPL_setBroadcastInterface; a trailing switch without
 * a name is dropped), "-xpldebug" or "--xpldebug" turns debugging on (with
 * a debug line unless silentErrors).  The rest keeps its order; argc is set
 * to what is left.  Always answers TRUE. */
XPL_API Bool xPL_parseCommonArgs(int *argc, String argv[], Bool silentErrors);

/* ------------------------------------------------------------------------
 * Log hook (xPL-utils)
 *
 * Every line the library writes passes through one place.  Without a
 * handler it goes to standard error as "<yy/mm/dd hh:mm:ss> <tag><text>\n":
 * errors tagged "ERROR: ", debug lines (only while debugging) "xPL_DEBUG: ",
 * notices "NOTICE: ".  Notices tell how things stand, not that something
 * failed: the interface's address taken, awaited or back; the hub detected
 * or lost (those two only while debugging, as they always were).  With a
 * handler the library writes nothing itself: the handler gets the level and
 * the text alone (no time, no tag, no line end added; at most 511 bytes),
 * valid for the call only.  A line the handler itself causes through the
 * library is written to standard error as without a handler.
 * ---------------------------------------------------------------------- */

/* The levels' values are the syslog priorities of the same names.  The
 * library writes no warnings itself; the level is there for the application
 * handing its own lines and the library's to one logger. */
typedef enum {
  XPL_LOG_ERROR = 3,
  XPL_LOG_WARNING = 4,
  XPL_LOG_NOTICE = 5,
  XPL_LOG_DEBUG = 7
} xPL_LogLevel;

/* `level` is one of xPL_LogLevel. */
typedef void (*xPL_LogHandler)(int level, const char *text, xPL_ObjectPtr userValue);

/* Installs the handler (NULL: back to standard error). */
XPL_API void xPL_setLogHandler(xPL_LogHandler handler, xPL_ObjectPtr userValue);

/* ------------------------------------------------------------------------
 * Name/value lists (xPL-utils)
 * ---------------------------------------------------------------------- */

XPL_API xPL_NameValueListPtr xPL_newNamedValueList(void);
XPL_API void xPL_freeNamedValueList(xPL_NameValueListPtr theList);
XPL_API xPL_NameValuePairPtr xPL_newNamedValuePair(xPL_NameValueListPtr nameValueList,
                                                   const char *theName);
XPL_API void xPL_freeNamedValuePair(xPL_NameValuePairPtr thePair);
XPL_API void xPL_addNamedValue(xPL_NameValueListPtr theList, const char *theName,
                               const char *theValue);
XPL_API void xPL_setNamedValue(xPL_NameValueListPtr theList, const char *theName,
                               const char *theValue);
/* Name and value texts in turn, ending with a null name. */
XPL_API void xPL_setNamedValues(xPL_NameValueListPtr theList, ...);
XPL_API int xPL_getNamedValueIndex(xPL_NameValueListPtr theList, const char *theName);
XPL_API xPL_NameValuePairPtr xPL_getNamedValuePair(xPL_NameValueListPtr theList,
                                                   const char *theName);
XPL_API String xPL_getNamedValue(xPL_NameValueListPtr theList, const char *theName);
XPL_API Bool xPL_doesNamedValueExist(xPL_NameValueListPtr theList, const char *theName);
XPL_API int xPL_getNamedValueCount(xPL_NameValueListPtr theList);
XPL_API xPL_NameValuePairPtr xPL_getNamedValuePairAt(xPL_NameValueListPtr theList,
                                                     int listIndex);
XPL_API void xPL_clearNamedValueAt(xPL_NameValueListPtr theList, int nameIndex);
XPL_API void xPL_clearNamedValue(xPL_NameValueListPtr theList, const char *theName);
XPL_API void xPL_clearAllNamedValues(xPL_NameValueListPtr theList);

/* ------------------------------------------------------------------------
 * Object store (xPL-store)
 * ---------------------------------------------------------------------- */

XPL_API xPL_NameValuePairPtr xPL_AllocNVPair(void);
XPL_API void xPL_FreeNVPair(xPL_NameValuePairPtr thePair);
XPL_API xPL_NameValueListPtr xPL_AllocNVList(void);
XPL_API void xPL_FreeNVList(xPL_NameValueListPtr theList);
XPL_API xPL_MessagePtr xPL_AllocMessage(void);
XPL_API void xPL_FreeMessage(xPL_MessagePtr theMessage);
XPL_API xPL_ServicePtr xPL_AllocService(void);
XPL_API void xPL_FreeService(xPL_ServicePtr theService);
XPL_API String xPL_StrAlloc(int theLength);
XPL_API String xPL_StrDup(const char *theOrigString);
XPL_API String xPL_StrNDup(const char *theOrigString, int maxChars);
XPL_API void xPL_FreeStr(String theString);

/* ------------------------------------------------------------------------
 * Event loop, network attachment, identifier, start-up (xPL-io, xPL-network)
 * ---------------------------------------------------------------------- */

XPL_API Bool xPL_addIODevice(xPL_IOHandler theIOHandler, int userValue, int theFD,
                             Bool watchRead, Bool watchWrite, Bool watchError);
XPL_API Bool xPL_removeIODevice(int theFD);
XPL_API void xPL_addTimeoutHandler(xPL_TimeoutHandler timeoutHandler, int timeoutInSeconds,
                                   xPL_ObjectPtr userValue);
XPL_API Bool xPL_removeTimeoutHandler(xPL_TimeoutHandler timeoutHandler);
/* theTimeout in milliseconds, -1 for no limit.  Always answers FALSE. */
XPL_API Bool xPL_processMessages(int theTimeout);

XPL_API Bool xPL_sendRawMessage(const char *theData, int dataLen);
XPL_API int xPL_getFD(void);
XPL_API xPL_ConnectType xPL_getConnectType(void);
XPL_API int xPL_getPort(void);
/* Both address getters share one dotted-decimal buffer. */
XPL_API String xPL_getBroadcastIPAddr(void);
XPL_API String xPL_getListenerIPAddr(void);
XPL_API String xPL_getBroadcastInterface(void);
XPL_API void xPL_setBroadcastInterface(const char *newInterfaceName);
/* While the runtime runs, the interface is followed: a new address or net
   mask is taken at once (listener and broadcast addresses) and every enabled
   service sends a heartbeat; no usable address (none, or the interface down
   or gone) pauses sending until one comes back.  An interface the library
   chose (none named) is chosen again when it has no usable address.

   With TRUE, xPL_initialize also succeeds without a usable address (none
   yet, or the named interface missing or down): it logs one line "waiting
   for an IPv4 address on <interface or any interface>" and starts with
   sending paused.  When none was named and no interface but the loopback is
   up (others may be there without a link), the line goes on to say so and
   that "--interface lo" uses it (xPL on this host only; the loopback is
   never chosen unasked); a start that does not wait says the same in a
   notice after its error line.  Default FALSE: xPL_initialize
   fails then. */
XPL_API void xPL_setWaitForNetwork(Bool waitForIt);
/* TRUE while the runtime runs with a usable address (sending not paused). */
XPL_API Bool xPL_isNetworkAttached(void);
/* Called on the loop's thread when any IPv4 address of this host may have
 * changed (the kernel announced an address, link or route change on some
 * interface, or announcements were lost); by then xPL_isLocalAddress answers
 * from the addresses read again.  Listeners are called newest first and may
 * add or remove listeners.  Where the kernel's announcements do not reach
 * the runtime (not started, or netlink refused by a sandbox) they are called
 * only when xPL_isLocalAddress, reading the addresses again on a miss, finds
 * them changed.  Add and remove whenever, on the loop's thread; removing
 * takes out the first registration of theListener and answers FALSE when
 * there was none. */
typedef void (*xPL_AddressChangeListener)(xPL_ObjectPtr userValue);
XPL_API void xPL_addAddressChangeListener(xPL_AddressChangeListener theListener, xPL_ObjectPtr userValue);
XPL_API Bool xPL_removeAddressChangeListener(xPL_AddressChangeListener theListener);
/* TRUE when theAddress (IPv4, network byte order, as xPL_getReceivedFrom
 * gives it) is configured on an interface of this host (127.0.0.1 is the
 * loopback interface's; the rest of 127.0.0.0/8 is not).  The library reads
 * the host's addresses when first asked and again at every announced change;
 * on a miss it first takes any announcement still waiting behind the
 * datagram being handled (without the kernel's announcements it reads the
 * addresses again, at most once a second).  On the loop's thread. */
XPL_API Bool xPL_isLocalAddress(unsigned int theAddress);

/* The caller owns the result and gives it back with xPL_FreeStr. */
XPL_API String xPL_getFairlyUniqueIdent(void);

XPL_API Bool xPL_initialize(xPL_ConnectType theConnectType);
XPL_API Bool xPL_shutdown(void);

/* ------------------------------------------------------------------------
 * Messages (xPL-message)
 * ---------------------------------------------------------------------- */

XPL_API xPL_MessagePtr xPL_createTargetedMessage(xPL_ServicePtr theService,
                                                 xPL_MessageType messageType,
                                                 const char *theVendor, const char *theDevice,
                                                 const char *theInstance);
XPL_API xPL_MessagePtr xPL_createGroupTargetedMessage(xPL_ServicePtr theService,
                                                      xPL_MessageType messageType,
                                                      const char *theGroup);
XPL_API xPL_MessagePtr xPL_createBroadcastMessage(xPL_ServicePtr theService,
                                                  xPL_MessageType messageType);
XPL_API void xPL_releaseMessage(xPL_MessagePtr theMessage);

XPL_API xPL_MessageType xPL_getMessageType(xPL_MessagePtr theMessage);
/* The word that opens a message of this type on the wire ("xpl-cmnd",
 * "xpl-stat", "xpl-trig"), a static text; NULL for any other type. */
XPL_API const char *xPL_getMessageTypeWord(xPL_MessageType theType);
XPL_API void xPL_setMessageType(xPL_MessagePtr theMessage, xPL_MessageType messageType);
XPL_API int xPL_getHopCount(xPL_MessagePtr theMessage);
XPL_API Bool xPL_isReceivedMessage(xPL_MessagePtr theMessage);

XPL_API Bool xPL_isBroadcastMessage(xPL_MessagePtr theMessage);
XPL_API void xPL_setBroadcastMessage(xPL_MessagePtr theMessage, Bool isBroadcast);
XPL_API Bool xPL_isGroupMessage(xPL_MessagePtr theMessage);
XPL_API String xPL_getTargetGroup(xPL_MessagePtr theMessage);
XPL_API void xPL_setTargetGroup(xPL_MessagePtr theMessage, const char *theGroup);

XPL_API String xPL_getTargetVendor(xPL_MessagePtr theMessage);
XPL_API String xPL_getTargetDeviceID(xPL_MessagePtr theMessage);
XPL_API String xPL_getTargetInstanceID(xPL_MessagePtr theMessage);
XPL_API void xPL_setTargetVendor(xPL_MessagePtr theMessage, const char *theVendor);
XPL_API void xPL_setTargetDeviceID(xPL_MessagePtr theMessage, const char *theDeviceID);
XPL_API void xPL_setTargetInstanceID(xPL_MessagePtr theMessage, const char *theInstanceID);
XPL_API void xPL_setTarget(xPL_MessagePtr theMessage, const char *theVendor,
                           const char *theDeviceID, const char *theInstanceID);

XPL_API String xPL_getSourceVendor(xPL_MessagePtr theMessage);
XPL_API String xPL_getSourceDeviceID(xPL_MessagePtr theMessage);
XPL_API String xPL_getSourceInstanceID(xPL_MessagePtr theMessage);
XPL_API void xPL_setSourceVendor(xPL_MessagePtr theMessage, const char *theVendor);
XPL_API void xPL_setSourceDeviceID(xPL_MessagePtr theMessage, const char *theDeviceID);
XPL_API void xPL_setSourceInstanceID(xPL_MessagePtr theMessage, const char *theInstanceID);
XPL_API void xPL_setSource(xPL_MessagePtr theMessage, const char *theVendor,
                           const char *theDeviceID, const char *theInstanceID);

XPL_API String xPL_getSchemaClass(xPL_MessagePtr theMessage);
XPL_API String xPL_getSchemaType(xPL_MessagePtr theMessage);
XPL_API void xPL_setSchemaClass(xPL_MessagePtr theMessage, const char *theSchemaClass);
XPL_API void xPL_setSchemaType(xPL_MessagePtr theMessage, const char *theSchemaType);
XPL_API void xPL_setSchema(xPL_MessagePtr theMessage, const char *theSchemaClass,
                           const char *theSchemaType);

XPL_API xPL_NameValueListPtr xPL_getMessageBody(xPL_MessagePtr theMessage);
XPL_API void xPL_addMessageNamedValue(xPL_MessagePtr theMessage, const char *theName,
                                      const char *theValue);
XPL_API void xPL_setMessageNamedValue(xPL_MessagePtr theMessage, const char *theName,
                                      const char *theValue);
/* Name and value texts in turn, ending with a null name. */
XPL_API void xPL_setMessageNamedValues(xPL_MessagePtr theMessage, ...);
XPL_API String xPL_getMessageNamedValue(xPL_MessagePtr theMessage, const char *theName);
XPL_API Bool xPL_doesMessageNamedValueExist(xPL_MessagePtr theMessage, const char *theName);
XPL_API void xPL_clearMessageNamedValues(xPL_MessagePtr theMessage);

/* The formatted text lives in a buffer shared with the reader; it stays
 * valid until the next format or the next datagram read. */
XPL_API String xPL_formatMessage(xPL_MessagePtr theMessage);
/* The longest text a message may format to, in bytes (one datagram).  A
 * constant: no symbol. */
enum { XPL_MAX_MESSAGE_BYTES = 1499 };
/* Bytes of the text xPL_formatMessage writes for the message, counted
 * without its limit (XPL_MAX_MESSAGE_BYTES), so a caller can tell a message
 * that is too long before anything is sent; -1 when the message cannot be
 * written (no message, an unknown type, a part missing). */
XPL_API int xPL_getFormattedLength(xPL_MessagePtr theMessage);
XPL_API Bool xPL_sendMessage(xPL_MessagePtr theMessage);

XPL_API void xPL_receiveMessage(int theFD, int thePollInfo, int userValue);
/* Milliseconds on the monotonic clock the runtime's timers use: for gaps and
 * deadlines only (it does not follow the wall clock). */
XPL_API long long xPL_getMonotonicMs(void);
/* Called before and after each receive batch of the xPL socket (one pass of
 * xPL_receiveMessage: every datagram the socket had ready, up to a bound,
 * each handed to the listeners in order).  A program that gathers what its
 * listeners produce sends it together at the batch's end.  Either hook may
 * be null; null for both removes them.  One pair of hooks; setting replaces
 * the earlier pair.  Called on the loop's thread. */
typedef void (*xPL_ReceiveBatchHook)(xPL_ObjectPtr userValue);
XPL_API void xPL_setReceiveBatchHooks(xPL_ReceiveBatchHook batchBegins, xPL_ReceiveBatchHook batchEnds,
                                      xPL_ObjectPtr userValue);
XPL_API Bool xPL_isHubConfirmed(void);

/* ------------------------------------------------------------------------
 * Services, heartbeats and routing (xPL-service)
 * ---------------------------------------------------------------------- */

XPL_API xPL_ServicePtr xPL_createService(const char *theVendor, const char *theDeviceID,
                                         const char *theInstanceID);
XPL_API void xPL_releaseService(xPL_ServicePtr theService);

XPL_API void xPL_setServiceVendor(xPL_ServicePtr theService, const char *newVendor);
XPL_API String xPL_getServiceVendor(xPL_ServicePtr theService);
XPL_API void xPL_setServiceDeviceID(xPL_ServicePtr theService, const char *newDeviceID);
XPL_API String xPL_getServiceDeviceID(xPL_ServicePtr theService);
XPL_API void xPL_setServiceInstanceID(xPL_ServicePtr theService, const char *newInstanceID);
XPL_API String xPL_getServiceInstanceID(xPL_ServicePtr theService);

XPL_API void xPL_setServiceVersion(xPL_ServicePtr theService, const char *theVersion);
XPL_API String xPL_getServiceVersion(xPL_ServicePtr theService);
XPL_API void xPL_setReportOwnMessages(xPL_ServicePtr theService, Bool reportOwnMessages);
XPL_API Bool xPL_isReportOwnMessages(xPL_ServicePtr theService);
XPL_API void xPL_setRespondingToBroadcasts(xPL_ServicePtr theService, Bool respondToBroadcasts);
XPL_API Bool xPL_isRespondingToBroadcasts(xPL_ServicePtr theService);
/* The longest heartbeat interval, in minutes, as heartbeats and the
   "interval" configuration item carry it: what the setter below takes
   (172800 s) and what a hub accepts.  A constant: no symbol. */
enum { XPL_MAX_INTERVAL_MINUTES = 2880 };
/* Seconds, 0 to XPL_MAX_INTERVAL_MINUTES * 60 (172800); anything else is
   ignored. */
XPL_API void xPL_setHeartbeatInterval(xPL_ServicePtr theService, int newInterval);
XPL_API int xPL_getHeartbeatInterval(xPL_ServicePtr theService);

XPL_API Bool xPL_isServiceFiltered(xPL_ServicePtr theService);
XPL_API void xPL_clearServiceFilters(xPL_ServicePtr theService);
XPL_API Bool xPL_doesServiceHaveGroups(xPL_ServicePtr theService);
XPL_API void xPL_clearServiceGroups(xPL_ServicePtr theService);

XPL_API int xPL_getServiceCount(void);
XPL_API xPL_ServicePtr xPL_getServiceAt(int serviceIndex);

XPL_API Bool xPL_sendHeartbeat(xPL_ServicePtr theService);
XPL_API Bool xPL_sendGoodbyeHeartbeat(xPL_ServicePtr theService);
XPL_API void xPL_sendTimelyHeartbeats(void);
XPL_API void xPL_setServiceEnabled(xPL_ServicePtr theService, Bool isEnabled);
XPL_API Bool xPL_isServiceEnabled(xPL_ServicePtr theService);
XPL_API void xPL_disableAllServices(void);

XPL_API void xPL_handleServiceMessage(xPL_MessagePtr theMessage, xPL_ObjectPtr userData);
XPL_API Bool xPL_sendServiceMessage(xPL_ServicePtr theService, xPL_MessagePtr theMessage);

/* ------------------------------------------------------------------------
 * Listener registries (xPL-listeners).  Dispatch runs newest first.
 * ---------------------------------------------------------------------- */

XPL_API void xPL_addRawListener(xPL_rawListener theHandler, xPL_ObjectPtr userValue);
XPL_API Bool xPL_removeRawListener(xPL_rawListener theHandler);
XPL_API Bool xPL_dispatchRawEvent(String theData, int dataLen);
/* Where the datagram being handled came from: inside a raw or message
 * listener called for a received datagram, its IPv4 source address (network
 * byte order, as in struct in_addr) and UDP source port, and TRUE.  FALSE,
 * setting nothing, anywhere else (a message the application made or
 * dispatched itself).  Either pointer may be null.  The address is the one
 * thing about a datagram its sender cannot choose freely: Linux drops
 * datagrams arriving from the wire with a source address of this host. */
XPL_API Bool xPL_getReceivedFrom(unsigned int *theAddress, int *thePort);

XPL_API void xPL_addMessageListener(xPL_messageListener theHandler, xPL_ObjectPtr userValue);
XPL_API Bool xPL_removeMessageListener(xPL_messageListener theHandler);
XPL_API Bool xPL_dispatchMessageEvent(xPL_MessagePtr theMessage);

XPL_API void xPL_addServiceListener(xPL_ServicePtr theService, xPL_ServiceListener theListener,
                                    xPL_MessageType messageType, const char *schemaClass,
                                    const char *schemaType, xPL_ObjectPtr userValue);
XPL_API Bool xPL_removeServiceListener(xPL_ServicePtr theService,
                                       xPL_ServiceListener theListener);
XPL_API Bool xPL_dispatchServiceEvent(xPL_ServicePtr theService, xPL_MessagePtr theMessage);

XPL_API void xPL_addServiceConfigChangedListener(xPL_ServicePtr theService,
                                                 xPL_ServiceConfigChangedListener theListener,
                                                 xPL_ObjectPtr userValue);
XPL_API Bool xPL_removeServiceConfigChangedListener(
    xPL_ServicePtr theService, xPL_ServiceConfigChangedListener theListener);
XPL_API Bool xPL_dispatchServiceConfigChangedEvent(xPL_ServicePtr theService);

/* ------------------------------------------------------------------------
 * Configuration (xPL-config, xPL-config-file)
 * ---------------------------------------------------------------------- */

XPL_API xPL_ServicePtr xPL_createConfigurableService(const char *vendorName,
                                                     const char *deviceID,
                                                     const char *localConfigFile);
XPL_API String xPL_getServiceConfigFile(xPL_ServicePtr theService);
/* Binds a service created without a file (xPL_createConfigurableService
 * with a null file name) to localConfigFile and reads it, as that call does
 * with a name: for an application that registers item checks first.
 * FALSE when the service is null, enabled or configured already, the name
 * is null, or the file exists but cannot be used (said in an error line). */
XPL_API Bool xPL_loadServiceConfigFile(xPL_ServicePtr theService, const char *localConfigFile);

/* Registers theCheck for the configurable item itemName (declared or not
 * yet: register before the file is read so that it covers the file too),
 * replacing an earlier check of that item; a null check removes it.  The
 * check covers what the file and config.response install, not the value
 * setters below.  FALSE when the service or the name is null, or memory
 * ran out (the earlier check then stays). */
XPL_API Bool xPL_setConfigurableItemCheck(xPL_ServicePtr theService, const char *itemName,
                                          xPL_ConfigurableItemCheck theCheck,
                                          xPL_ObjectPtr userValue);

XPL_API Bool xPL_isConfigurableService(xPL_ServicePtr theService);
XPL_API Bool xPL_isServiceConfigured(xPL_ServicePtr theService);
/* What xPL_reloadServiceConfig did.  SAVE_PENDING, WRITTEN_BACK, MISSING,
 * UNREADABLE and NOT_THIS_DEVICE come with an error line saying what was
 * found. */
typedef enum {
  XPL_RELOAD_UNCHANGED = 0,   /* the file holds the configuration in use: nothing to apply */
  XPL_RELOAD_APPLIED,         /* the file's values were installed (checked, saved, announced) */
  XPL_RELOAD_SAVED,           /* a failed save of the configuration in use succeeded now; the file,
                                 older than that configuration, was not read */
  XPL_RELOAD_SAVE_PENDING,    /* the configuration in use is still not in the file (saving fails):
                                 it stays, the file is not read until it is saved */
  XPL_RELOAD_WRITTEN_BACK,    /* the file was gone or unreadable: the configuration in use was
                                 written to it */
  XPL_RELOAD_MISSING,         /* no file, and the service was never configured: nothing to do */
  XPL_RELOAD_UNREADABLE,      /* the file cannot be read (empty, not a regular file, an error) and
                                 the service was never configured: nothing to write back */
  XPL_RELOAD_NOT_THIS_DEVICE, /* the file's text is not this device's settings (another device's,
                                 no header): left to its author, nothing changes */
  XPL_RELOAD_NO_FILE          /* no service, not a configurable one, or it has no file */
} xPL_ReloadResult;
/* Reads the service's configuration file again and, when it differs from
 * what is installed, installs its values as a config.response would (the
 * item checks see them first, the change listeners hear of it; item
 * definitions in the file are ignored).  While a save of the configuration
 * in use is failing the file is not read (SAVED, SAVE_PENDING); a file gone
 * or unreadable is written back from a configured service (WRITTEN_BACK, or
 * SAVE_PENDING when writing fails).  The file is opened without following a
 * link and read only when it is a regular file, so the call never waits on
 * a FIFO.  On the loop's thread, while the service exists. */
XPL_API xPL_ReloadResult xPL_reloadServiceConfig(xPL_ServicePtr theService);

/* The pointer stays valid only until the next item is declared or removed. */
XPL_API xPL_ServiceConfigurablePtr xPL_findServiceConfigurable(xPL_ServicePtr theService,
                                                               const char *itemName);
/* Declares the configurable item itemName (the service keeps its own copy of
 * the name) with room for maxValues values (1 when not positive).  FALSE
 * when the service or the name is null, the service is enabled, an item of
 * that name (ignoring case) exists, or memory ran out.  Before the service
 * is enabled, on the loop's thread. */
XPL_API Bool xPL_addServiceConfigurable(xPL_ServicePtr theService, const char *itemName,
                                        xPL_ConfigurableType itemType, int maxValues);
/* Properties of a configurable item, given when it is declared; combined
 * with |. */
enum {
  /* The file holds the item only once it has a value: while none of its
   * values holds text, neither its definition nor its value lines are
   * written, so an item added in a later version leaves the files of users
   * who never set it as they were (and a reload of such a file finds
   * nothing to apply).  config.list and config.current name it as usual. */
  XPL_CONFIG_SAVED_WHEN_SET = 1,
  /* A secret, such as a password: config.current (and so every trace of
   * it) answers XPL_SECRET_PLACEHOLDER in place of each of its values
   * holding text (an empty value and no value are shown as they are), and a
   * config.response value equal to the placeholder keeps the value in use
   * at that position (a manager sends back what it read).  The value
   * getters, the item checks and the file still see the real values. */
  XPL_CONFIG_SECRET = 2
};
/* What config.current shows in place of a value of a secret item. */
#define XPL_SECRET_PLACEHOLDER "********"
/* Declares an item as xPL_addServiceConfigurable does, with the properties
 * flags (XPL_CONFIG_* bits).  An item of that name the configuration file
 * declared already (the file is read before the application declares its
 * items when xPL_createConfigurableService is given its name) is taken as
 * the file left it (type, count and values) and given the flags: TRUE.
 * FALSE when the service or the name is null, flags holds an unknown bit,
 * or the item is new and cannot be declared (as above). */
XPL_API Bool xPL_addServiceConfigurableWithFlags(xPL_ServicePtr theService, const char *itemName,
                                                 xPL_ConfigurableType itemType, int maxValues, int flags);
XPL_API Bool xPL_removeServiceConfigurable(xPL_ServicePtr theService, const char *itemName);
XPL_API void xPL_removeAllServiceConfigurables(xPL_ServicePtr theService);
XPL_API void xPL_releaseServiceConfigurables(xPL_ServicePtr theService);

XPL_API void xPL_clearServiceConfigValues(xPL_ServicePtr theService, const char *itemName);
XPL_API void xPL_clearAllServiceConfigValues(xPL_ServicePtr theService);
XPL_API Bool xPL_addServiceConfigValue(xPL_ServicePtr theService, const char *itemName,
                                       const char *itemValue);
XPL_API void xPL_setServiceConfigValueAt(xPL_ServicePtr theService, const char *itemName,
                                         int valueIndex, const char *itemValue);
XPL_API void xPL_setServiceConfigValue(xPL_ServicePtr theService, const char *itemName,
                                       const char *itemValue);
XPL_API int xPL_getServiceConfigValueCount(xPL_ServicePtr theService, const char *itemName);
XPL_API String xPL_getServiceConfigValueAt(xPL_ServicePtr theService, const char *itemName,
                                           int valueIndex);
XPL_API String xPL_getServiceConfigValue(xPL_ServicePtr theService, const char *itemName);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* XPL_H */
