// The destination record and its wire form.
//
// `_emsDestination` is a registered object of kind 10 (core/object_id.h). Plain destinations are
// created by emsDestination_Create (registered) or by the wire reader (unregistered; freed when the
// message holding it lets go). Temporary destinations additionally keep their connection (one
// reference held), the creating session's id, a closed mark and a count of consumers using them.
//
// Wire form: one kind byte (0 none, 1 queue, 2 topic), then the name as a subject: a 16-bit total
// length (counting itself, the count byte and all tokens), a token count byte, and each
// '.'-separated part as a subject token. A nameless destination is the 16-bit value 0.
//
// Thread-safety: records are immutable after creation except `refcount`, changed under `lock`, and
// `subject`, the name's wire form, which the first write makes and publishes atomically (a writer
// that loses the race frees its own copy); it never changes afterwards.
#ifndef EMS_DEST_DESTINATION_H_
#define EMS_DEST_DESTINATION_H_

#include <atomic>
#include <cstdint>

#include "core/object_id.h"
#include "ems/destination.h"
#include "wire/stream.h"

namespace ems {

class _emsDestination : public _emsObjectIdRec {
 public:
  _emsDestination() : _emsObjectIdRec(kObjDestination) {}
  ~_emsDestination() override;
  // Records come from the destination pool.
  void Free() override;

  // Names shorter than this are kept inside the record itself.
  static constexpr size_t kInlineAddress = 64;

  int32_t destType = EMS_QUEUE;
  char* address = nullptr;  // owned: inlineAddress, or a heap copy of a longer name
  bool isTemporary = false;
  // Temporary destinations only.
  _emsObjectIdRec* connection = nullptr;  // one reference held
  int64_t sessid = 0;
  bool closed = false;
  int16_t refcount = 0;
  // The name as a subject (16-bit total length, count byte, tokens), owned; null until the first
  // write of a valid name.
  mutable std::atomic<uint8_t*> subject{nullptr};
  char inlineAddress[kInlineAddress];
};

// The unregistered record. With `copy` the name is copied, else the record takes over `name`
// (malloc'd). EMS_INVALID_ARG for a type other than queue or topic, or a null or empty name;
// EMS_NO_MEMORY.
ems_status _emsDestination_create(_emsDestination** out, int32_t type, char* name, bool copy);
// Drops one reference (frees the record with the last one).
void _emsDestination_Release(_emsDestination* d);
void _emsDestination_Retain(_emsDestination* d);

// A registered temporary destination holding `connection` (retained). Its handle goes to `out`.
ems_status _emsTempDestination_create(emsDestination* out, _emsObjectIdRec* connection, int64_t sessid,
                                      int32_t type, const char* name);
ems_status _emsTempDestination_addRefCount(_emsDestination* d);
ems_status _emsTempDestination_SubtractRefCount(_emsDestination* d);

// Writes the destination (null: kind 0). EMS_INVALID_DESTINATION for a subject above 255 bytes or a
// part of 128 bytes or more; EMS_EXCEPTION for a record of another kind.
ems_status _emsStream_writeDestination(_emsStream* s, const _emsDestination* d);
// Reads a destination: `*out` null for kind 0, and for a nameless one when `allow_none`.
// EMS_EXCEPTION for a kind above 2 or a malformed subject, EMS_EOF when it runs past the data,
// EMS_INVALID_ARG for a nameless destination that is not allowed.
ems_status _emsStream_readDestination(_emsStream* s, bool allow_none, _emsDestination** out);
// Bytes the destination takes on the wire (1 for none, 3 for a nameless one).
int _emsStream_getDestinationWireSize(const _emsDestination* d);

}  // namespace ems

#endif  // EMS_DEST_DESTINATION_H_
