// Encode and decode of the two messages the service sends over EMS: the state-determination map
// message (seven fields) and a 1 KiB text message. Encoding writes into one reused frame stream,
// as the link does; decoding builds a message from the frame and reads every value.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "ems/message.h"
#include "msg/msg.h"
#include "wire/stream.h"

namespace {

using ems::_emsDestination;

// Names and values pair by index as six string fields; the boolean stateValidity added in
// StateDeterminationMap makes seven.
constexpr const char* kFieldNames[] = {"rollingStockNumber", "timeOfGeneration", "stateSource", "stateTime",
                                       "stateName", "stateValue"};
constexpr const char* kFieldValues[] = {"2601", "2024-06-14T12:35:19Z", "DIO2", "2024-06-14T12:35:18Z", "DIO0", "1"};

// A message stamped as a producer would: destination, delivery mode, id and times.
void Stamp(emsMsg m, int32_t destination_type, const char* destination) {
  _emsDestination* d = nullptr;
  ems::_emsDestination_create(&d, destination_type, const_cast<char*>(destination), true);
  ems::_emsMsg_setDestination(m, d);
  ems::_emsDestination_Release(d);
  emsMsg_SetDeliveryMode(m, EMS_NON_PERSISTENT);
  emsMsg_SetMessageID(m, "ID:EMS-SERVER.1234567890ABCDEF:42");
  // Fixed times make every run encode the same bytes; the expiration is 1718368579000 −
  // 1718368519000 = 60000 ms after the timestamp.
  emsMsg_SetTimestamp(m, 1718368519000);
  emsMsg_SetExpiration(m, 1718368579000);
  // The delivery time is written straight into the message struct and equals the timestamp.
  m->JMSDeliveryTime = 1718368519000;
}

emsMsg StateDeterminationMap() {
  emsMsg m = nullptr;
  emsMapMsg_Create(&m);
  for (size_t i = 0; i < std::size(kFieldNames); ++i) emsMapMsg_SetString(m, kFieldNames[i], kFieldValues[i]);
  emsMapMsg_SetBoolean(m, "stateValidity", EMS_TRUE);
  Stamp(m, EMS_TOPIC, "NL.ZT.IT.SOLVARA.STATEDETERMINATION.INBOUND.T.01");
  return m;
}

emsMsg KibText() {
  emsMsg m = nullptr;
  emsTextMsg_Create(&m);
  // 1024 one-byte characters make the 1 KiB body.
  std::string text(1024, 'j');
  emsTextMsg_SetText(m, text.c_str());
  Stamp(m, EMS_QUEUE, "vt.raw.statedetermination.01");
  return m;
}

// Serialises a message and copies its bytes into a vector; the buffer from _emsMsg_getAsBytes is
// released with std::free once copied.
std::vector<uint8_t> FrameOf(emsMsg m) {
  uint8_t* bytes = nullptr;
  int32_t size = 0;
  ems::_emsMsg_getAsBytes(m, &bytes, &size);
  std::vector<uint8_t> out(bytes, bytes + size);
  std::free(bytes);
  return out;
}

void Encode(benchmark::State& state, emsMsg m) {
  // One 20480-byte stream receives every iteration's frame; it is created before counting starts,
  // so its own allocation is not counted.
  ems::_emsStream* stream = ems::_emsStream_create(20480);
  bench::StartCountingAllocations();
  for (auto _ : state) {
    if (ems::_emsMsg_write(m, stream, nullptr) != EMS_OK) state.SkipWithError("encode failed");
    // Keeps the compiler from treating the written frame as unused and dropping the write.
    benchmark::DoNotOptimize(stream->buffer->data);
  }
  uint64_t allocs = bench::StopCountingAllocations();
  // Averaged over iterations: for example, 3000 allocations over 1000 iterations report 3 per
  // encode.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  // totalSize is read after the loop, from the message as the last write left it.
  state.counters["frame_bytes"] = m->totalSize;
  ems::_emsStream_destroy(stream);
  // Encode owns the message it is given and destroys it, so each caller passes a freshly built
  // one.
  emsMsg_Destroy(m);
}

template <class ReadAll>
void Decode(benchmark::State& state, emsMsg source, ReadAll&& read_all) {
  // The frame is built and the source destroyed before counting starts, so only decoding, reading
  // and destroying the decoded copy are counted.
  std::vector<uint8_t> frame = FrameOf(source);
  emsMsg_Destroy(source);
  bench::StartCountingAllocations();
  for (auto _ : state) {
    emsMsg m = nullptr;
    if (emsMsg_CreateFromBytes(&m, frame.data(), static_cast<ems_int>(frame.size())) != EMS_OK) {
      state.SkipWithError("decode failed");
      break;
    }
    // The reads run inside the timed loop, so the field lookups are part of the decode cost.
    read_all(m);
    emsMsg_Destroy(m);
  }
  uint64_t allocs = bench::StopCountingAllocations();
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_EncodeStateDeterminationMap(benchmark::State& state) { Encode(state, StateDeterminationMap()); }

void BM_DecodeStateDeterminationMap(benchmark::State& state) {
  Decode(state, StateDeterminationMap(), [](emsMsg m) {
    for (const char* name : kFieldNames) {
      const char* v = nullptr;
      emsMapMsg_GetString(m, name, &v);
      benchmark::DoNotOptimize(v);
    }
    // stateValidity was set as a boolean, so it is fetched as a generic field rather than as a
    // string.
    emsMsgField f;
    emsMapMsg_GetField(m, "stateValidity", &f);
    benchmark::DoNotOptimize(f);
  });
}

void BM_EncodeText1KiB(benchmark::State& state) { Encode(state, KibText()); }

void BM_DecodeText1KiB(benchmark::State& state) {
  Decode(state, KibText(), [](emsMsg m) {
    const char* text = nullptr;
    emsTextMsg_GetText(m, &text);
    benchmark::DoNotOptimize(text);
  });
}

// The whole send path of one map message: create, set the fields, stamp, encode, destroy.
void BM_BuildAndEncodeStateDeterminationMap(benchmark::State& state) {
  ems::_emsStream* stream = ems::_emsStream_create(20480);
  // Unlike Encode, the counting and timing here also cover building the message, setting its
  // fields, stamping it and destroying it, along with the write.
  bench::StartCountingAllocations();
  for (auto _ : state) {
    emsMsg m = StateDeterminationMap();
    ems::_emsMsg_write(m, stream, nullptr);
    benchmark::DoNotOptimize(stream->buffer->data);
    emsMsg_Destroy(m);
  }
  uint64_t allocs = bench::StopCountingAllocations();
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  ems::_emsStream_destroy(stream);
}

BENCHMARK(BM_EncodeStateDeterminationMap);
BENCHMARK(BM_DecodeStateDeterminationMap);
BENCHMARK(BM_EncodeText1KiB);
BENCHMARK(BM_DecodeText1KiB);
BENCHMARK(BM_BuildAndEncodeStateDeterminationMap);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs the five benchmarks registered above.
BENCHMARK_MAIN();
