// The message printer: the one-line text form of a message, written to a file or into a buffer.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "msg/msg.h"
#include "msg/print.h"
#include "sys/clock.h"

namespace ems {

namespace {

struct FrameName {
  int32_t type;
  const char* name;
};

// Names of the control frame types (types without a name print as unknown).
constexpr FrameName kControlNames[] = {
      {9, "_CONFIRM_"},
      {10, "_RESPONSE_OK_"},
      {11, "_RESPONSE_ERR_"},
      {12, "_INIT_CONNECTION_"},
      {13, "_DESTROY_CONNECTION_"},
      {14, "_START_CONNECTION_"},
      {15, "_STOP_CONNECTION_"},
      {16, "_INIT_SESSION_"},
      {17, "_DESTROY_SESSION_"},
      {18, "_RECOVER_SESSION_"},
      {19, "_COMMIT_SESSION_"},
      {20, "_ROLLBACK_SESSION_"},
      {21, "_INIT_CONSUMER_"},
      {22, "_DESTROY_CONSUMER_"},
      {23, "_INIT_PRODUCER_"},
      {24, "_DESTROY_PRODUCER_"},
      {25, "_UNSUBSCRIBE_CONSUMER_"},
      {26, "_RECOVER_CONSUMER_"},
      {27, "_START_CONSUMER_"},
      {28, "_STOP_CONSUMER_"},
      {29, "_RID_FLOW_REQUEST_"},
      {30, "_FLOW_REQUEST_"},
      {31, "_FLOW_RESPONSE_"},
      {32, "_INIT_BROWSER_"},
      {33, "_DESTROY_BROWSER_"},
      {34, "_BROWSER_RETRIEVE_"},
      {35, "_TMP_DEST_DESTROY_"},
      {36, "_PURGE_RECORD_"},
      {37, "_SET_CLIENTID_"},
      {38, "_TX_BEGIN_"},
      {39, "_TX_COMMIT_"},
      {40, "_QUEUE_SEQ_RECORD_"},
      {41, "_TOPIC_SEQ_RECORD_"},
      {42, "_CONS_SEQ_RECORD_"},
      {43, "_ACK_RECORD_"},
      {44, "_MSG_DURABLES_"},
      {45, "_TMP_DEST_CREATE_"},
      {50, "_DELETE_"},
      {51, "_LAZY_DELETE_"},
      {55, "_SSL_RENEGOTIATE_PREREQUEST_"},
      {56, "_SSL_RENEGOTIATE_REQUEST_"},
      {57, "_SSL_RENEGOTIATE_PROCEED_"},
      {58, "_SSL_RESET_TO_TCP_"},
      {59, "_ROUTE_CONFIG_ONE_QUEUE_"},
      {60, "_ROUTE_CONFIG_QUEUE_"},
      {61, "_ROUTE_CONFIG_TOPIC_"},
      {62, "_ROUTE_ACK_MSG_"},
      {63, "_ROUTE_INIT_CONSUMER_RESP_"},
      {64, "_ROUTE_QUERY_"},
      {65, "_ROUTE_CONSUMER_RECOVERED_"},
      {66, "_ROUTE_ACK_MSG_RANGE_"},
      {68, "_ROUTE_REQUEUE_CONSUMER_"},
      {69, "_ROUTE_RESTART_CONSUMER_"},
      {70, "_FT_INFO_"},
      {71, "_FT_HB_"},
      {72, "_FT_SYNCHRONIZATION_"},
      {73, "_FT_STATE_REPLICATION_"},
      {74, "_FT_CONFIG_REPLICATION_"},
      {75, "_ACK_"},
      {76, "_VALID_RECORD_"},
      {77, "_TX_ROLLBACK_"},
      {78, "_TX_CLOSE_"},
      {80, "_XA_RECOVER_"},
      {81, "_XA_START_"},
      {82, "_XA_END_"},
      {83, "_XA_PREPARE_"},
      {84, "_XA_COMMIT_"},
      {85, "_XA_ROLLBACK_"},
      {86, "_TX_PREPARE_"},
      {87, "_IO_COMPLETE_"},
      {88, "_ASYNC_CLIENT_CMD_"},
      {89, "_INIT_ZONE_"},
      {90, "_INTERNAL_SERVER_CMD_"},
      {91, "_HELD_"},
      {92, "_ROUTE_ACK_ACK_"},
      {93, "_ROUTE_QUEUE_ACK_"},
      {94, "_ROUTE_QUEUE_ACK_RESPONSE_"},
      {95, "_FLOW_STALL_RECOVER_"},
      {96, "_FLOW_STALL_RECOVER_TRY_"},
      {97, "_FLOW_STALL_RECOVER_ACK_"},
      {98, "_RESUME_ROUTE_"},
      {105, "_RECOVER_MSG_"},
      {106, "_RECOVER_CONSUMER_MSG_"},
      {110, "_MDAEMON_INIT_CONNECTION_"},
      {111, "_MDAEMON_CONNECTION_DESTROY_"},
      {112, "_MDAEMON_CONNECTION_START_"},
      {113, "_MDAEMON_CONNECTION_STOP_"},
      {114, "_MDAEMON_CONSUMER_START_"},
      {115, "_MDAEMON_CONSUMER_STOP_"},
      {116, "_MDAEMON_CONSUMER_INIT_"},
      {117, "_MDAEMON_CONSUMER_DESTROY_"},
      {118, "_MDAEMON_STATS_"},
      {119, "_ASYNC_MDAEMON_CMD_"},
      {121, "_MULTICAST_CONFIG_"},
      {122, "_MULTICAST_CONFIG_REQUEST_"},
      {123, "_MULTICAST_CLIENT_STATUS_"},
      {124, "_MULTICAST_DAEMON_STATUS_"},
      {125, "_RVCM_TPORT_EVT_REQUEST_"},
};

// Rooms passed to Printer::Piece as estimates of a piece's printed size. kPieceRoom covers short
// fixed pieces and is the base that TextRoom adds string lengths to; destination and error pieces
// ask for the larger fixed rooms.
constexpr int kPieceRoom = 64;
constexpr int kDestinationRoom = 319;
constexpr int kErrorRoom = 512;

// Writes pieces to a file, or into a buffer while each piece's room fits.
class Printer {
 public:
  // A non-null file takes precedence. Otherwise the caller's cursor and remaining count are
  // advanced in place, so the caller sees where the text ended.
  Printer(FILE* file, char** cursor, int* remaining) : file_(file), cursor_(cursor), remaining_(remaining) {}

  ems_status Piece(int room, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    ems_status st = EMS_OK;
    // File output has no room check, and the write result is not looked at. With neither a file
    // nor both buffer pointers, pieces are dropped and EMS_OK is returned.
    if (file_ != nullptr) {
      std::vfprintf(file_, format, args);
    } else if (cursor_ != nullptr && remaining_ != nullptr) {
      // A piece is refused unless its room is below the space left minus 8. With 100 bytes left, a
      // 64-room piece is written (64 < 92). With 72 left it stops with EMS_INSUFFICIENT_BUFFER (64
      // >= 64), and none of that piece is written.
      if (room >= *remaining_ - 8) {
        st = EMS_INSUFFICIENT_BUFFER;
      } else {
        int n = std::vsnprintf(*cursor_, static_cast<size_t>(*remaining_), format, args);
        if (n < 0) n = 0;
        // vsnprintf returns the full length even when it truncates. Clamping to remaining - 1
        // leaves the cursor on the terminating NUL: with 10 bytes left, a 15-character piece
        // writes 9 characters, advances 9 and leaves 1.
        if (n >= *remaining_) n = *remaining_ - 1;
        *cursor_ += n;
        *remaining_ -= n;
      }
    }
    va_end(args);
    return st;
  }

  bool to_file() const { return file_ != nullptr; }
  void Flush() {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  FILE* file_;
  char** cursor_;
  int* remaining_;
};

// Room for a piece that carries a string is the base plus the string's length, so long strings ask
// for proportionally more room. A null string counts as empty.
int TextRoom(const char* text) { return kPieceRoom + (text == nullptr ? 0 : static_cast<int>(std::strlen(text))); }

// Needs a Printer named p in scope. On the first piece that does not fit, it returns that status
// from the enclosing function, which ends the whole print.
#define EMS_PRINT(...)                             \
  do {                                             \
    ems_status print_status_ = p.Piece(__VA_ARGS__); \
    if (print_status_ != EMS_OK) return print_status_; \
  } while (0)

// Declared ahead because nested map and stream values recurse through PrintNamed and PrintElements
// back into PrintValue.
ems_status PrintValue(Printer& p, const _emsMsgPOF* pof, int depth);

// Prints each item as "name"={value}, separated by single spaces, with a null name shown as
// "NULL". The depth is passed on unchanged; only PrintValue raises it, on entering a nested
// message.
ems_status PrintNamed(Printer& p, std::span<_emsMsgPOF* const> items, int depth) {
  bool first = true;
  for (const auto* item : items) {
    if (!first) EMS_PRINT(kPieceRoom, " ");
    first = false;
    EMS_PRINT(TextRoom(item->name), "\"%s\"={", item->name != nullptr ? item->name : "NULL");
    ems_status st = PrintValue(p, item, depth);
    if (st != EMS_OK) return st;
    EMS_PRINT(kPieceRoom, "}");
  }
  return EMS_OK;
}

// Like PrintNamed, but for unnamed stream elements: each value in braces, separated by spaces,
// e.g. {int:1} {string:'a'}.
ems_status PrintElements(Printer& p, const std::vector<_emsMsgPOF*>& items, int depth) {
  bool first = true;
  for (const auto* item : items) {
    if (!first) EMS_PRINT(kPieceRoom, " ");
    first = false;
    EMS_PRINT(kPieceRoom, "{");
    ems_status st = PrintValue(p, item, depth);
    if (st != EMS_OK) return st;
    EMS_PRINT(kPieceRoom, "}");
  }
  return EMS_OK;
}

ems_status PrintValue(Printer& p, const _emsMsgPOF* pof, int depth) {
  if (pof == nullptr) {
    EMS_PRINT(kPieceRoom, "(null)");
    return EMS_OK;
  }
  emsMsgField f;
  // A value that cannot be turned into a field prints as unknown rather than failing the print.
  if (_emsMsgPOF_toField(pof, &f) != EMS_OK) {
    EMS_PRINT(kPieceRoom, "unknown:<null>");
    return EMS_OK;
  }
  switch (f.type) {
    case EMS_NULL: EMS_PRINT(kPieceRoom, "null"); break;
    case EMS_BOOL: EMS_PRINT(kPieceRoom, "boolean:%s", f.data.boolValue ? "true" : "false"); break;
    case EMS_BYTE: EMS_PRINT(kPieceRoom, "byte:%d", f.data.byteValue); break;
    case EMS_WCHAR: EMS_PRINT(kPieceRoom, "wide_char:0x%2x", f.data.wcharValue); break;
    case EMS_SHORT: EMS_PRINT(kPieceRoom, "short:%d", f.data.shortValue); break;
    case EMS_INT: EMS_PRINT(kPieceRoom, "int:%d", f.data.intValue); break;
    case EMS_LONG: EMS_PRINT(kPieceRoom, "long:%lld", static_cast<long long>(f.data.longValue)); break;
    case EMS_FLOAT: EMS_PRINT(kPieceRoom, "float:%f", static_cast<double>(f.data.floatValue)); break;
    case EMS_DOUBLE: EMS_PRINT(kPieceRoom, "double:%f", f.data.doubleValue); break;
    case EMS_UTF8:
      EMS_PRINT(TextRoom(f.data.utf8Value), "string:'%s'", f.data.utf8Value != nullptr ? f.data.utf8Value : "NULL");
      break;
    // Byte values and arrays print only their size or element count, never their contents.
    case EMS_BYTES: EMS_PRINT(kPieceRoom, "bytes:[%d bytes]", f.size); break;
    case EMS_MAP_MSG:
    case EMS_STREAM_MSG: {
      emsMsgRecord* nested = f.data.msgValue;
      const bool map = f.type == EMS_MAP_MSG;
      EMS_PRINT(kPieceRoom, "%s", map ? "MAP-Message:{" : "Stream-Message:{");
      // Nesting deeper than 64 levels, or a nested record that fails the validity check, prints as
      // empty braces, which keeps the recursion bounded.
      if (depth < 64 && _emsMsg_isValid(nested)) {
        ems_status st = EMS_OK;
        if (map && nested->mapFields != nullptr) st = PrintNamed(p, nested->mapFields->items(), depth + 1);
        if (!map && nested->streamElements != nullptr) st = PrintElements(p, *nested->streamElements, depth + 1);
        if (st != EMS_OK) return st;
      }
      EMS_PRINT(kPieceRoom, "}");
      break;
    }
    case EMS_SHORT_ARRAY: EMS_PRINT(kPieceRoom, "short-array:[%d elements]", f.count); break;
    case EMS_INT_ARRAY: EMS_PRINT(kPieceRoom, "int-array:[%d elements]", f.count); break;
    case EMS_LONG_ARRAY: EMS_PRINT(kPieceRoom, "long-array:[%d elements]", f.count); break;
    case EMS_FLOAT_ARRAY: EMS_PRINT(kPieceRoom, "float-array:[%d elements]", f.count); break;
    case EMS_DOUBLE_ARRAY: EMS_PRINT(kPieceRoom, "double-array:[%d elements]", f.count); break;
    default: EMS_PRINT(kPieceRoom, "unknown:<null>"); break;
  }
  return EMS_OK;
}

ems_status PrintOpener(Printer& p, int32_t type) {
  static constexpr const char* kBodyOpeners[] = {"BytesMessage={", "StreamMessage={", "TextMessage={",
                                                 "ObjectMessage={", "MapMessage={", "Message={"};
  // Body frame types index the opener table at type - 1. Any other type is looked up by name, and
  // one missing from kControlNames, such as 200, prints as _UNKNOWN_[200]={.
  if (type >= kFrameBytesMsg && type <= kFrameDataMsg) {
    EMS_PRINT(kPieceRoom, "%s", kBodyOpeners[type - 1]);
    return EMS_OK;
  }
  const char* name = _emsMsg_frameTypeName(type);
  if (name != nullptr) {
    EMS_PRINT(kPieceRoom, "%s={", name);
  } else {
    EMS_PRINT(kPieceRoom, "_UNKNOWN_[%d]={", type);
  }
  return EMS_OK;
}

ems_status PrintTime(Printer& p, const char* label, int64_t ms) {
  char text[64];
  // The time is formatted into a local 64-byte buffer first, then printed as " label={time}" in
  // one fixed-room piece.
  _ems_GetLocalTimeStr(ms, text, sizeof text);
  EMS_PRINT(kPieceRoom, " %s={%s}", label, text);
  return EMS_OK;
}

ems_status PrintHeader(Printer& p, const emsMsgRecord* m) {
  EMS_PRINT(kPieceRoom, "Header={");
  // Each optional string field is printed only when present, with a room sized by TextRoom for its
  // length.
  if (m->encoding != nullptr) EMS_PRINT(TextRoom(m->encoding), " encoding={%s}", m->encoding);
  if (const _emsDestination* d = m->JMSDestination) {
    // Addresses get the fixed kDestinationRoom rather than a room sized by their length. A type
    // other than queue or topic prints as (null).
    if (d->destType == EMS_QUEUE) EMS_PRINT(kDestinationRoom, " JMSDestination={QUEUE:'%s'}", d->address);
    else if (d->destType == EMS_TOPIC) EMS_PRINT(kDestinationRoom, " JMSDestination={TOPIC:'%s'}", d->address);
    else EMS_PRINT(kDestinationRoom, " JMSDestination={(null)}");
  }
  if (const _emsDestination* d = m->JMSReplyTo) {
    EMS_PRINT(kDestinationRoom, " JMSReplyTo={%s:'%s'}", d->destType == EMS_QUEUE ? "QUEUE" : "TOPIC", d->address);
  }
  // Delivery modes other than the three named ones print nothing.
  switch (m->JMSDeliveryMode) {
    case EMS_NON_PERSISTENT: EMS_PRINT(kPieceRoom, " JMSDeliveryMode={NON_PERSISTENT}"); break;
    case EMS_PERSISTENT: EMS_PRINT(kPieceRoom, " JMSDeliveryMode={PERSISTENT}"); break;
    case EMS_RELIABLE: EMS_PRINT(kPieceRoom, " JMSDeliveryMode={RELIABLE}"); break;
    default: break;
  }
  EMS_PRINT(kPieceRoom, " JMSPriority={%d}", m->JMSPriority);
  if (m->JMSMessageID != nullptr) EMS_PRINT(TextRoom(m->JMSMessageID), " JMSMessageID={%s}", m->JMSMessageID);
  if (m->JMSCorrelationID != nullptr) {
    EMS_PRINT(TextRoom(m->JMSCorrelationID), " JMSCorrelationID={%s}", m->JMSCorrelationID);
  }
  if (m->JMSType != nullptr) EMS_PRINT(TextRoom(m->JMSType), " JMSType={%s}", m->JMSType);
  ems_status st = EMS_OK;
  // Timestamp and expiration are left out when zero; the delivery time is always printed.
  if (m->JMSTimestamp != 0 && (st = PrintTime(p, "JMSTimestamp", m->JMSTimestamp)) != EMS_OK) return st;
  if (m->JMSExpiration != 0 && (st = PrintTime(p, "JMSExpiration", m->JMSExpiration)) != EMS_OK) return st;
  if ((st = PrintTime(p, "JMSDeliveryTime", m->JMSDeliveryTime)) != EMS_OK) return st;
  if (m->JMSRedelivered) EMS_PRINT(kPieceRoom, " JMSRedelivered={true}");
  EMS_PRINT(kPieceRoom, "} ");
  return EMS_OK;
}

ems_status PrintBody(Printer& p, emsMsgRecord* m) {
  // If lifting the body fails, its error text takes the body's place and the print still reports
  // success.
  ems_status st = _emsMsg_liftBody(m);
  if (st != EMS_OK) {
    EMS_PRINT(kErrorRoom, "Body={ERROR:%s}}%s", emsStatus_GetText(st), p.to_file() ? "\n" : "");
    return EMS_OK;
  }
  switch (m->type) {
    case kFrameBytesMsg: {
      // A message in read state reports the whole buffer length; otherwise the count is the write
      // position, i.e. the bytes written so far. No bytes body counts as 0.
      int32_t n = m->bytesBody == nullptr ? 0 : (m->readState ? m->bytesBody->buflen : static_cast<int32_t>(m->bytesBody->pos));
      EMS_PRINT(kPieceRoom, "Body={byte[]:%d bytes", n);
      break;
    }
    case kFrameStreamMsg:
      EMS_PRINT(kPieceRoom, "Body={");
      // Body elements and map fields start at depth 0, so nested messages may go 64 levels below
      // the body.
      if (m->streamElements != nullptr && (st = PrintElements(p, *m->streamElements, 0)) != EMS_OK) return st;
      break;
    case kFrameTextMsg:
      EMS_PRINT(TextRoom(m->text), "Body={string:'%s'", m->text != nullptr ? m->text : "(null)");
      break;
    case kFrameObjectMsg: EMS_PRINT(kPieceRoom, "Body={object:[%d bytes]", m->objectBytesLength); break;
    case kFrameMapMsg:
      EMS_PRINT(kPieceRoom, "Body={");
      if (m->mapFields != nullptr && (st = PrintNamed(p, m->mapFields->items(), 0)) != EMS_OK) return st;
      break;
    default: break;
  }
  // The newline is added only for file output; buffered text stays one line with no line end.
  EMS_PRINT(kPieceRoom, "}%s", p.to_file() ? "\n" : "");
  return EMS_OK;
}

}  // namespace

// A linear search of kControlNames: the first matching row wins, and a type not in the table gives
// null.
const char* _emsMsg_frameTypeName(int32_t type) {
  for (const auto& n : kControlNames) {
    if (n.type == type) return n.name;
  }
  return nullptr;
}

// Writes the opener, then the header for body frame types, then the properties, then either the
// body (bytes to map types) or a single closing brace. It stops at the first piece that does not
// fit, and flushes on every path.
ems_status _emsMsg_PrintEx(FILE* file, char** cursor, int* remaining, emsMsgRecord* m) {
  Printer p(file, cursor, remaining);
  // An invalid message still prints {NULL} with a newline, even into a buffer. It reports
  // EMS_INVALID_MSG unless that piece itself did not fit.
  if (!_emsMsg_isValid(m)) {
    ems_status st = p.Piece(kPieceRoom, "{NULL}\n");
    p.Flush();
    return st == EMS_OK ? EMS_INVALID_MSG : st;
  }
  ems_status st = PrintOpener(p, m->type);
  // The header range runs to kFrameDataMsg but the body range only to kFrameMapMsg. Types between
  // them get a header and properties, then the plain closing brace.
  if (st == EMS_OK && m->type >= kFrameBytesMsg && m->type <= kFrameDataMsg) st = PrintHeader(p, m);
  if (st == EMS_OK) {
    // A failure to lift the properties is shown inline as Properties={ERROR:...}, and printing
    // goes on to the body.
    ems_status lifted = _emsMsg_liftProperties(m);
    if (lifted != EMS_OK) {
      st = p.Piece(kErrorRoom, "Properties={ERROR:%s} ", emsStatus_GetText(lifted));
    } else {
      st = p.Piece(kPieceRoom, "Properties={");
      if (st == EMS_OK && m->props != nullptr) st = PrintNamed(p, m->props->items(), 0);
      if (st == EMS_OK) st = p.Piece(kPieceRoom, "} ");
    }
  }
  if (st == EMS_OK) {
    if (m->type >= kFrameBytesMsg && m->type <= kFrameMapMsg) {
      st = PrintBody(p, m);
    } else {
      st = p.Piece(kPieceRoom, "}%s", p.to_file() ? "\n" : "");
    }
  }
  p.Flush();
  return st;
}

}  // namespace ems

// Prints to stdout with no buffer, so no piece can run out of room.
extern "C" ems_status emsMsg_Print(emsMsg message) { return ems::_emsMsg_PrintEx(stdout, nullptr, nullptr, message); }

extern "C" ems_status emsMsg_PrintToBuffer(emsMsg message, char* buffer, ems_int size) {
  if (buffer == nullptr || size <= 0) return EMS_INVALID_ARG;
  // The buffer starts as an empty string, so it reads as empty even if the first piece does not
  // fit. Cursor and remaining are locals, so the caller cannot see how far the writing got.
  buffer[0] = '\0';
  char* cursor = buffer;
  int remaining = size;
  return ems::_emsMsg_PrintEx(nullptr, &cursor, &remaining, message);
}
