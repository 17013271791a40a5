/*
 * Stores batches of feature frames, float or int16, as one contiguous block behind a small header,
 * and groups such headers into arks. The functions for one element type check the type, then hand
 * over to general ones that switch on it. The header's capacity in bytes decides whether a shape
 * fits, and its written-byte mark tells a reset how far values may reach, so each shape change
 * must go through SetSizeFeature or keep that mark right itself. A header has to be nulled before
 * other calls, because they read its type, capacity and pointers. Refused input ends in a failed
 * CHECK, not in a different return code.
 */
#include "features/Feature.h"

#include <algorithm>
#include <cstring>

#include "common/Check.h"
#include "common/MemoryChecker.h"

// The error line of an unknown type, then the failed check, both in the caller.
#define KIV_FAIL_FEATURE_TYPE(type)                                                \
  do {                                                                             \
    KIV_LOG(::kiv::kTagDefault, "%s: [Error] not supported FeatureType (=%d)\n\n", \
            static_cast<int>(type));                                               \
    CHECK((0));                                                                    \
  } while (0)

namespace {

constexpr uint64_t GetFloat32ArrSize(uint64_t n) { return n * sizeof(float); }
constexpr uint64_t GetInt16ArrSize(uint64_t n) { return n * sizeof(int16_t); }

// Byte count of a shape in 64 bits, saturated: shapes come from network files, and a
// count wrapped into 32 bits would pass the capacity checks with a tiny block.
uint64_t ShapeBytes(uint64_t batch_size, uint64_t frame_num, uint64_t dim, uint64_t elem_size) {
  uint64_t n = 0;
  // Each product is checked before the next one uses it. For example, 65536 x 65536 x 1 floats
  // need 2^34 bytes, which would become 0 in 32 bits; here the true count survives and fails the
  // callers' limit.
  if (__builtin_mul_overflow(batch_size, frame_num, &n) || __builtin_mul_overflow(n, dim, &n) ||
      __builtin_mul_overflow(n, elem_size, &n)) {
    return UINT64_MAX;
  }
  return n;
}

// Counts elements, not bytes, and relies on frames lying back to back without padding. With
// frame_num 100 and dim 40, frame 3 of example 1 starts at (1 * 100 + 3) * 40 = 4120. The cast
// comes before the multiplication so that the whole product is computed in size_t.
size_t FrameOffset(const Feature* in, uint32_t in_example_idx, uint32_t in_frame_idx) {
  return (static_cast<size_t>(in_example_idx) * in->frame_num + in_frame_idx) * in->dim;
}

// The address of flat element offset; null for a type that is neither of the two.
void* ElementAt(const Feature* in, size_t offset) {
  // The offset must be added to a typed pointer, since the same element number is a different byte
  // distance for float and int16.
  switch (in->type) {
    case FLOAT32_FEATURE:
      return in->data.float32 + offset;
    case INT16_FEATURE:
      return in->data.int16 + offset;
    default:
      return nullptr;
  }
}

// What the float and int16 code paths differ in: the data member and the typed
// entry points, whose own checks stay in force.
template <class T, T* FeatureData::*kData, T* (*kFrame)(const Feature*, uint32_t, uint32_t),
          int (*kInitNull)(Feature*), int (*kSetSize)(Feature*, uint32_t, uint32_t, uint32_t),
          int (*kAlloc)(Feature*, uint32_t)>
struct ElemOps {
  // Returns a reference so that WrapArray can store the caller's pointer through it.
  static T*& Data(Feature* f) { return f->data.*kData; }
  static const T* Data(const Feature* f) { return f->data.*kData; }
  static T* Frame(const Feature* f, uint32_t e, uint32_t i) { return kFrame(f, e, i); }
  static int InitNull(Feature* f) { return kInitNull(f); }
  static int SetSize(Feature* f, uint32_t b, uint32_t n, uint32_t d) {
    return kSetSize(f, b, n, d);
  }
  static int Alloc(Feature* f, uint32_t size) { return kAlloc(f, size); }
};

// Left without a body, so using an element type other than the two specialised below does not
// compile.
template <class T>
struct Elem;
template <>
struct Elem<float>
    : ElemOps<float, &FeatureData::float32, GetDataFromFloat32Feature, InitNullFloat32Feature,
              SetSizeFloat32Feature, AllocFloat32Feature> {};
template <>
struct Elem<int16_t>
    : ElemOps<int16_t, &FeatureData::int16, GetDataFromInt16Feature, InitNullInt16Feature,
              SetSizeInt16Feature, AllocInt16Feature> {};

// The helpers below check on behalf of a public function: func names it in the check line.

// The bytes that may hold other values than zero: those of the current shape and
// of any shape given up since the last reset, within the storage.
uint32_t WrittenBytes(const Feature* f) {
  // A type that is not int16 is counted at float width, the larger of the two.
  const size_t elem = f->type == INT16_FEATURE ? sizeof(int16_t) : sizeof(float);
  const uint64_t shape = static_cast<uint64_t>(f->batch_size) * f->frame_num * f->dim * elem;
  // Takes the larger of the current shape and the recorded mark. A float shape of 1 x 50 x 40
  // covers 8000 bytes, but with a mark of 16000 left by an earlier shape the answer is 16000.
  const uint64_t written = std::max<uint64_t>(shape, f->_written_bytes);
  // Capping at the capacity keeps a reset inside the block, and gives 0 for a view, whose capacity
  // is 0.
  return static_cast<uint32_t>(std::min<uint64_t>(written, f->_alloc_mem_size));
}

// Expects a header without storage: its capacity of 0 lets SetSize record the shape before there
// is a block to hold it against. Alloc then supplies the zeroed block and clears the written mark.
template <class T>
void InitValues(const char* func, Feature* out, uint32_t batch_size, uint32_t frame_num,
                uint32_t dim) {
  // Refused before anything is set or allocated.
  const uint64_t byte_size = ShapeBytes(batch_size, frame_num, dim, sizeof(T));
  // The limit is the largest uint32_t, so the narrowing cast passed to Alloc loses nothing.
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (byte_size <= 4294967295u));
  Elem<T>::SetSize(out, batch_size, frame_num, dim);
  Elem<T>::Alloc(out, static_cast<uint32_t>(byte_size));
}

// Points the header at the caller's array without copying. Zero sizes are accepted, unlike in
// InitFeature; negative ones are refused while still signed, because -1 converted to uint32_t
// would read as 4294967295.
template <class T>
int WrapArray(const char* func, Feature* out, int batch_size, int frame_num, int dim, T* array) {
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (batch_size >= 0));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (frame_num >= 0));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (dim >= 0));
  const uint64_t byte_size =
      ShapeBytes(static_cast<uint64_t>(batch_size), static_cast<uint64_t>(frame_num),
                 static_cast<uint64_t>(dim), sizeof(T));
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (byte_size <= 4294967295u));
  // Replaces the whole header without freeing what it pointed to, and sets the type that SetSize
  // checks afterwards.
  Elem<T>::InitNull(out);
  Elem<T>::Data(out) = array;
  // Must be set before SetSize, which then also refuses a null array. An empty shape gives
  // capacity 0, so for it the pointer is not checked.
  out->_alloc_mem_size = static_cast<uint32_t>(byte_size);
  out->_written_bytes = out->_alloc_mem_size;  // the caller's array, as it is
  return Elem<T>::SetSize(out, static_cast<uint32_t>(batch_size),
                          static_cast<uint32_t>(frame_num), static_cast<uint32_t>(dim));
}

// Frame by frame through the typed accessor, whose checks refuse a wrong type or a
// zero dim.
template <class T, class Op>
int ForEachValue(Feature* in, Op op) {
  // With no examples or no frames the accessor is not called, so its checks do not run and the
  // call succeeds.
  for (uint32_t e = 0; e < in->batch_size; ++e) {
    for (uint32_t f = 0; f < in->frame_num; ++f) {
      T* frame = Elem<T>::Frame(in, e, f);
      for (uint32_t d = 0; d < in->dim; ++d) op(frame[d]);
    }
  }
  return 1;
}

// For int16 the sum is formed in int and then narrowed, without saturation: 30000 + 10000 is
// stored as -25536.
template <class T>
void AddValues(T* o, const T* i, uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) o[k] = static_cast<T>(o[k] + i[k]);
}

// Walks by the shape of out alone, so the caller must have compared both shapes. Fetching each
// frame through the accessor also checks the type and refuses a zero dim.
template <class T>
void AccumulateFrames(Feature* out, const Feature* in) {
  for (uint32_t e = 0; e < out->batch_size; ++e) {
    for (uint32_t f = 0; f < out->frame_num; ++f) {
      T* o = Elem<T>::Frame(out, e, f);
      const T* i = Elem<T>::Frame(in, e, f);
      for (uint32_t d = 0; d < out->dim; ++d) o[d] = static_cast<T>(o[d] + i[d]);
    }
  }
}

// Copies into storage that out already has and gives it the shape of in; it does not allocate. A
// view has capacity 0, so it can only receive an empty shape.
template <class T>
void CopyValues(const char* func, Feature* out, const Feature* in) {
  const uint64_t in_used_mem_size = ShapeBytes(in->batch_size, in->frame_num, in->dim, sizeof(T));
  // Comes before SetSize, so a refused copy leaves the shape and values of out unchanged.
  CHECK_TAG_FUNC(::kiv::kTagDefault, func, (out->_alloc_mem_size >= in_used_mem_size));
  Elem<T>::SetSize(out, in->batch_size, in->frame_num, in->dim);
  // An empty feature may have null pointers, which memcpy does not accept even for zero bytes.
  if (in_used_mem_size > 0) std::memcpy(Elem<T>::Data(out), Elem<T>::Data(in), in_used_mem_size);
}

// The bytes of a member's current shape; a type that is neither gives the largest.
uint64_t MemberBytes(const Feature* f) {
  const uint64_t elem = f->type == FLOAT32_FEATURE ? sizeof(float)
                        : f->type == INT16_FEATURE ? sizeof(int16_t)
                                                   : 0;
  // No 32-bit capacity reaches this value, so ReorderFeatureArk refuses a member of unknown type.
  if (elem == 0) return UINT64_MAX;
  return ShapeBytes(f->batch_size, f->frame_num, f->dim, elem);
}

}  // namespace

// ---------------------------------------------------------------------------
// Accessors

void* GetDataFromFeature(const Feature* in, uint32_t in_example_idx, uint32_t in_frame_idx) {
  // The indices are unsigned, so the upper bound is enough: a negative int passed by a caller
  // arrives as a huge number and fails here.
  CHECK((in->batch_size > in_example_idx));
  CHECK((in->frame_num > in_frame_idx));
  CHECK((in->dim > 0));
  return ElementAt(in, FrameOffset(in, in_example_idx, in_frame_idx));
}

float* GetDataFromFloat32Feature(const Feature* in, uint32_t in_example_idx,
                                 uint32_t in_frame_idx) {
  // Needed before the cast: the general accessor returns void* for either type, so a mismatch
  // would otherwise go unnoticed and the samples would be read at the wrong width.
  CHECK((in->type == FLOAT32_FEATURE));
  return static_cast<float*>(GetDataFromFeature(in, in_example_idx, in_frame_idx));
}

int16_t* GetDataFromInt16Feature(const Feature* in, uint32_t in_example_idx,
                                 uint32_t in_frame_idx) {
  CHECK((in->type == INT16_FEATURE));
  return static_cast<int16_t*>(GetDataFromFeature(in, in_example_idx, in_frame_idx));
}

void* GetValuePtrFromFeature(const Feature* in, uint32_t in_example_idx, uint32_t in_frame_idx,
                             uint32_t in_dim_idx) {
  CHECK((in->batch_size > in_example_idx));
  CHECK((in->frame_num > in_frame_idx));
  // Also refuses a zero dim, as no index is below 0.
  CHECK((in->dim > in_dim_idx));
  return ElementAt(in, FrameOffset(in, in_example_idx, in_frame_idx) + in_dim_idx);
}

float* GetValuePtrFromFloat32Feature(const Feature* in, uint32_t in_example_idx,
                                     uint32_t in_frame_idx, uint32_t in_dim_idx) {
  CHECK((in->type == FLOAT32_FEATURE));
  return static_cast<float*>(GetValuePtrFromFeature(in, in_example_idx, in_frame_idx, in_dim_idx));
}

int16_t* GetValuePtrFromInt16Feature(const Feature* in, uint32_t in_example_idx,
                                     uint32_t in_frame_idx, uint32_t in_dim_idx) {
  CHECK((in->type == INT16_FEATURE));
  return static_cast<int16_t*>(
      GetValuePtrFromFeature(in, in_example_idx, in_frame_idx, in_dim_idx));
}

float GetValueFromFloat32Feature(const Feature* in, uint32_t in_example_idx, uint32_t in_frame_idx,
                                 uint32_t in_dim_idx) {
  return *GetValuePtrFromFloat32Feature(in, in_example_idx, in_frame_idx, in_dim_idx);
}

int16_t GetValueFromInt16Feature(const Feature* in, uint32_t in_example_idx, uint32_t in_frame_idx,
                                 uint32_t in_dim_idx) {
  return *GetValuePtrFromInt16Feature(in, in_example_idx, in_frame_idx, in_dim_idx);
}

// Only the header is const; the value is written through its data pointer. The written mark needs
// no update, because WrittenBytes counts the whole current shape anyway.
int SetValueInFloat32Feature(const Feature* in, float value, uint32_t in_example_idx,
                             uint32_t in_frame_idx, uint32_t in_dim_idx) {
  *GetValuePtrFromFloat32Feature(in, in_example_idx, in_frame_idx, in_dim_idx) = value;
  return 1;
}

// The value arrives unsigned and is stored with the same bits, so 65535 becomes -1.
int SetValueInInt16Feature(const Feature* in, uint16_t value, uint32_t in_example_idx,
                           uint32_t in_frame_idx, uint32_t in_dim_idx) {
  *GetValuePtrFromInt16Feature(in, in_example_idx, in_frame_idx, in_dim_idx) =
      static_cast<int16_t>(value);
  return 1;
}

// ---------------------------------------------------------------------------
// Header life cycle

int InitNullFeature(Feature* out) {
  *out = Feature{};
  return 1;
}

int InitNullFloat32Feature(Feature* out) {
  // Overwrites the data pointers without freeing them, so a header that owns storage has to be
  // released first.
  InitNullFeature(out);
  // Set after the clear, which resets the type too.
  out->type = FLOAT32_FEATURE;
  return 1;
}

int InitNullInt16Feature(Feature* out) {
  InitNullFeature(out);
  out->type = INT16_FEATURE;
  return 1;
}

// Changes the header only: values stay where they are in the block and are merely divided up
// differently. All checks precede the first assignment, so a refused shape leaves the old one in
// force.
int SetSizeFeature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim) {
  // A view has no capacity to hold the shape against.
  if (out->_alloc_mem_size != 0) {
    switch (out->type) {
      case FLOAT32_FEATURE: {
        CHECK((out->data.float32) != NULL);
        const uint64_t byte_size = ShapeBytes(batch_size, frame_num, dim, sizeof(float));
        // Must pass before the next check, whose product is computed in 32 bits.
        CHECK((byte_size <= 4294967295u));
        // The product cannot wrap once the byte count fits 32 bits.
        CHECK((out->_alloc_mem_size >= GetFloat32ArrSize(batch_size * frame_num * dim)));
        break;
      }
      case INT16_FEATURE: {
        CHECK((out->data.int16) != NULL);
        const uint64_t byte_size = ShapeBytes(batch_size, frame_num, dim, sizeof(int16_t));
        CHECK((byte_size <= 4294967295u));
        CHECK((out->_alloc_mem_size >= GetInt16ArrSize(batch_size * frame_num * dim)));
        break;
      }
      default:
        KIV_FAIL_FEATURE_TYPE(out->type);
    }
  }
  // Has to run while the old shape is still in the header. Going from 1 x 10 x 40 to 1 x 2 x 40
  // floats records 1600 bytes, so a later reset clears the eight frames given up as well as the
  // 320 bytes still in the shape.
  out->_written_bytes = WrittenBytes(out);
  out->batch_size = batch_size;
  out->frame_num = frame_num;
  out->dim = dim;
  return 1;
}

int SetSizeFloat32Feature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim) {
  CHECK((out->type == FLOAT32_FEATURE));
  return SetSizeFeature(out, batch_size, frame_num, dim);
}

int SetSizeInt16Feature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim) {
  CHECK((out->type == INT16_FEATURE));
  return SetSizeFeature(out, batch_size, frame_num, dim);
}

// Takes a size in bytes and does not touch the shape, so the caller must make sure that the shape
// in the header fits. Old contents are dropped, not carried over.
int AllocFeature(Feature* out, uint32_t size) {
  // Capacity 0 means a view or an empty header, whose pointers are replaced without being freed.
  if (out->_alloc_mem_size != 0) {
    MEM_FREE(out->data.float32);
    MEM_FREE(out->data.int16);
  }
  switch (out->type) {
    case FLOAT32_FEATURE:
      MEM_CALLOC(out->data.float32, size, 1);
      break;
    case INT16_FEATURE:
      MEM_CALLOC(out->data.int16, size, 1);
      break;
    default:
      KIV_FAIL_FEATURE_TYPE(out->type);
  }
  // Cleared by the allocator: pages a shape never reaches stay uncommitted.
  out->_alloc_mem_size = size;
  // The mark described the old block. Values stored from now on lie in the current shape, which
  // WrittenBytes adds by itself.
  out->_written_bytes = 0;
  return 1;
}

int AllocFloat32Feature(Feature* out, uint32_t size) {
  CHECK((out->type == FLOAT32_FEATURE));
  return AllocFeature(out, size);
}

int AllocInt16Feature(Feature* out, uint32_t size) {
  CHECK((out->type == INT16_FEATURE));
  return AllocFeature(out, size);
}

// The type must already be in the header, as it selects the element size. Zero sizes are refused
// here, so a feature made this way has at least one value.
int InitFeature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim) {
  CHECK((batch_size > 0));
  CHECK((frame_num > 0));
  CHECK((dim > 0));
  switch (out->type) {
    case FLOAT32_FEATURE:
      InitValues<float>(__func__, out, batch_size, frame_num, dim);
      break;
    case INT16_FEATURE:
      InitValues<int16_t>(__func__, out, batch_size, frame_num, dim);
      break;
    default:
      KIV_FAIL_FEATURE_TYPE(out->type);
  }
  return 1;
}

int InitFloat32Feature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim) {
  InitNullFloat32Feature(out);
  return InitFeature(out, batch_size, frame_num, dim);
}

// Reserves storage for frame_capacity frames but starts with one. For 1 x 100 x 40 floats the
// block has 16000 bytes and the shape covers 160; SetSizeFeature can then raise the frame count up
// to 100 without allocating.
int InitFloat32FeatureOfCapacity(Feature* out, uint32_t batch_size, uint32_t frame_capacity,
                                 uint32_t dim) {
  InitFloat32Feature(out, batch_size, frame_capacity, dim);
  // Nothing has been written and no shape handed out: one frame is all a reset
  // then needs to clear. SetSizeFeature would count the larger shape as written.
  out->frame_num = 1;
  return 1;
}

int InitInt16Feature(Feature* out, uint32_t batch_size, uint32_t frame_num, uint32_t dim) {
  InitNullInt16Feature(out);
  return InitFeature(out, batch_size, frame_num, dim);
}

// Takes over type and shape, not values, and allocates just what the shape needs even if in has
// more capacity. The two headers must be different ones, since out is cleared before the shape of
// in is read.
int InitFeatureLikeInput(Feature* out, const Feature* in) {
  if (in->type != FLOAT32_FEATURE && in->type != INT16_FEATURE) KIV_FAIL_FEATURE_TYPE(in->type);
  InitNullFeature(out);
  out->type = in->type;
  return InitFeature(out, in->batch_size, in->frame_num, in->dim);
}

// Zeroes the values but keeps block and shape, so a buffer can be reused without allocating.
int ResetFeature(Feature* out) {
  CHECK((out->batch_size > 0));
  CHECK((out->frame_num > 0));
  CHECK((out->dim > 0));
  // Refuses views: without a known capacity there is no bound for the clearing.
  CHECK((out->_alloc_mem_size > 0));
  void* data = nullptr;
  switch (out->type) {
    case FLOAT32_FEATURE:
      CHECK((out->data.float32) != NULL);
      data = out->data.float32;
      break;
    case INT16_FEATURE:
      CHECK((out->data.int16) != NULL);
      data = out->data.int16;
      break;
    default:
      KIV_FAIL_FEATURE_TYPE(out->type);
  }
  // Everything that can hold a value, so that a later larger shape also starts
  // from zeros; the rest of the storage is zero already.
  std::memset(data, 0, WrittenBytes(out));
  // Nothing beyond the current shape can be nonzero now.
  out->_written_bytes = 0;
  return 1;
}

int ResetFloat32Feature(Feature* out) {
  CHECK((out->type == FLOAT32_FEATURE));
  return ResetFeature(out);
}

int ResetInt16Feature(Feature* out) {
  CHECK((out->type == INT16_FEATURE));
  return ResetFeature(out);
}

// Passes the pointer to MEM_FREE whatever the capacity says, unlike AllocFeature, so it is meant
// for headers that own their data. The type survives, and InitFeature can be called on the header
// again.
int ReleaseFeature(Feature* out) {
  // Saved because InitNullFeature wipes it.
  const FeatureType type = out->type;
  switch (type) {
    case FLOAT32_FEATURE:
      MEM_FREE(out->data.float32);
      break;
    case INT16_FEATURE:
      MEM_FREE(out->data.int16);
      break;
    default:
      KIV_FAIL_FEATURE_TYPE(type);
  }
  InitNullFeature(out);
  out->type = type;
  return 1;
}

int ReleaseFloat32Feature(Feature* out) {
  CHECK((out->type == FLOAT32_FEATURE));
  return ReleaseFeature(out);
}

int ReleaseInt16Feature(Feature* out) {
  CHECK((out->type == INT16_FEATURE));
  return ReleaseFeature(out);
}

int WrapArrayToFloat32Feature(Feature* out, int batch_size, int frame_num, int dim, float* array) {
  return WrapArray(__func__, out, batch_size, frame_num, dim, array);
}

int WrapArrayToInt16Feature(Feature* out, int batch_size, int frame_num, int dim, int16_t* array) {
  return WrapArray(__func__, out, batch_size, frame_num, dim, array);
}

// ---------------------------------------------------------------------------
// Bulk operations

int FillFloat32Feature(Feature* in, float value) {
  return ForEachValue<float>(in, [value](float& x) { x = value; });
}

int FillInt16Feature(Feature* in, int16_t value) {
  return ForEachValue<int16_t>(in, [value](int16_t& x) { x = value; });
}

int ScaleFloat32Feature(Feature* in, float scalar) {
  return ForEachValue<float>(in, [scalar](float& x) { x *= scalar; });
}

int ScaleInt16Feature(Feature* in, int16_t scalar) {
  // The product is formed in int and cut back to 16 bits: 300 * 200 = 60000 is stored as -5536.
  return ForEachValue<int16_t>(in,
                               [scalar](int16_t& x) { x = static_cast<int16_t>(x * scalar); });
}

int AddFeature(Feature* out, const Feature* in) {
  CHECK((out->batch_size == in->batch_size));
  CHECK((out->frame_num == in->frame_num));
  CHECK((out->dim == in->dim));
  CHECK((out->type == in->type));
  // An element size of 1 turns the byte count into a count of values, which lets the addition run
  // over the block in one loop.
  const uint64_t count = ShapeBytes(out->batch_size, out->frame_num, out->dim, 1);
  switch (out->type) {
    case FLOAT32_FEATURE: {
      CHECK((out->data.float32) != NULL);
      CHECK((in->data.float32) != NULL);
      AddValues(out->data.float32, in->data.float32, count);
      break;
    }
    case INT16_FEATURE: {
      CHECK((out->data.int16) != NULL);
      CHECK((in->data.int16) != NULL);
      AddValues(out->data.int16, in->data.int16, count);
      break;
    }
    default:
      KIV_FAIL_FEATURE_TYPE(out->type);
  }
  return 1;
}

int AccumulateFeature(Feature* out, const Feature* in) {
  CHECK((out->type == in->type));
  CHECK((out->batch_size == in->batch_size));
  CHECK((out->frame_num == in->frame_num));
  CHECK((out->dim == in->dim));
  // Returns ahead of the type switch and the accessors, so without frames neither the type value
  // nor a zero dim is refused.
  if (out->frame_num == 0) return 1;
  switch (out->type) {
    case FLOAT32_FEATURE:
      AccumulateFrames<float>(out, in);
      break;
    case INT16_FEATURE:
      AccumulateFrames<int16_t>(out, in);
      break;
    default:
      KIV_FAIL_FEATURE_TYPE(out->type);
  }
  return 1;
}

int AccumulateFloat32Feature(Feature* out, const Feature* in) {
  CHECK((out->type == FLOAT32_FEATURE));
  return AccumulateFeature(out, in);
}

int AccumulateInt16Feature(Feature* out, const Feature* in) {
  CHECK((out->type == INT16_FEATURE));
  return AccumulateFeature(out, in);
}

// The shapes may differ: out takes that of in if its capacity allows, and is refused otherwise.
int CopyFeature(Feature* out, const Feature* in) {
  CHECK((out->type == in->type));
  switch (in->type) {
    case FLOAT32_FEATURE:
      CopyValues<float>(__func__, out, in);
      break;
    case INT16_FEATURE:
      CopyValues<int16_t>(__func__, out, in);
      break;
    default:
      KIV_FAIL_FEATURE_TYPE(in->type);
  }
  return 1;
}

int CopyFloat32Feature(Feature* out, const Feature* in) {
  CHECK((in->type == FLOAT32_FEATURE));
  CHECK((out->type == FLOAT32_FEATURE));
  return CopyFeature(out, in);
}

int CopyInt16Feature(Feature* out, const Feature* in) {
  CHECK((in->type == INT16_FEATURE));
  CHECK((out->type == INT16_FEATURE));
  return CopyFeature(out, in);
}

// ---------------------------------------------------------------------------
// One-frame reads

int ReadFeature1Frame(Feature* out, const Feature* in, uint32_t in_frame_idx) {
  // The target must already have the right shape; frame in_frame_idx of each example goes to the
  // single frame of the same example in out.
  CHECK((out->frame_num == 1));
  CHECK((out->batch_size == in->batch_size));
  CHECK((out->dim == in->dim));
  CHECK((out->data.float32) != NULL);
  for (uint32_t e = 0; e < in->batch_size; ++e) {
    const float* src = GetDataFromFloat32Feature(in, e, in_frame_idx);
    std::memcpy(GetDataFromFloat32Feature(out, e, 0), src, sizeof(float) * in->dim);
  }
  return 1;
}

int ReadFeature1Frame2(Feature* out, const float* src, uint32_t dim) {
  CHECK((out->batch_size == 1));
  CHECK((out->frame_num == 1));
  CHECK((out->dim == dim));
  CHECK((out->data.float32) != NULL);
  std::memcpy(out->data.float32, src, sizeof(float) * dim);
  return 1;
}

int ReadAndInitFeature1Frame(Feature* out, const Feature* in, uint32_t in_frame_idx) {
  CHECK((in->batch_size == 1));
  // The initialisation below overwrites the header without freeing, so out must be nulled and own
  // nothing.
  CHECK((out->data.float32 == NULL));
  // The source frame is fetched first, so that a bad index allocates nothing.
  const float* src = GetDataFromFloat32Feature(in, 0, in_frame_idx);
  InitFloat32Feature(out, 1, 1, in->dim);
  std::memcpy(out->data.float32, src, sizeof(float) * in->dim);
  return 1;
}

int ReadAndInitFeature1Frame2(Feature* out, const float* src, uint32_t dim) {
  // As above, a block still held by out would be lost. A zero dim is refused by the
  // initialisation, before the copy.
  CHECK((out->data.float32 == NULL));
  InitFloat32Feature(out, 1, 1, dim);
  std::memcpy(out->data.float32, src, sizeof(float) * dim);
  return 1;
}

// The caller states the dim its buffer was sized for, and a mismatch with the feature is refused
// before anything is written to dst.
int ReadFeature1Frame3(float* dst, const Feature* in, uint32_t in_frame_idx, uint32_t dim) {
  CHECK((in->batch_size == 1));
  CHECK((in->dim == dim));
  std::memcpy(dst, GetDataFromFloat32Feature(in, 0, in_frame_idx), sizeof(float) * dim);
  return 1;
}

// ---------------------------------------------------------------------------
// Text form

int FwriteFeature(FILE* f, const Feature* in) {
  // Handles a single example of floats. One frame holding 1 and 2 prints as "[ [ 1.000000,
  // 2.000000,  ]" with a closing " ]" on the next line; six decimals do not preserve every float
  // exactly.
  CHECK((in->batch_size == 1));
  CHECK((in->data.float32 != NULL));
  std::fprintf(f, "[ ");
  for (uint32_t frame_idx = 0; frame_idx < in->frame_num; ++frame_idx) {
    const float* frame = GetDataFromFloat32Feature(in, 0, frame_idx);
    std::fprintf(f, "[ ");
    for (uint32_t d = 0; d < in->dim; ++d) std::fprintf(f, "%f, ", frame[d]);
    std::fprintf(f, " ]\n");
  }
  std::fprintf(f, " ]\n");
  return 1;
}

// ---------------------------------------------------------------------------
// Feature arks

int InitNullFeatureArk(FeatureArk* ark) {
  ark->utt_num = 0;
  ark->utt_feature = nullptr;
  return 1;
}

int InitNullFloat32FeatureArk(FeatureArk* ark) { return InitNullFeatureArk(ark); }

int InitNullInt16FeatureArk(FeatureArk* ark) { return InitNullFeatureArk(ark); }

int InitFeatureArk(FeatureArk* ark, FeatureType type, uint32_t utt_num, uint32_t batch_size,
                   uint32_t frame_num, uint32_t dim) {
  ark->utt_num = utt_num;
  // This memory is not cleared, and InitFeature reads type and capacity from the header, so the
  // first loop below has to run before the second.
  MEM_MALLOC(ark->utt_feature, sizeof(Feature) * utt_num);
  switch (type) {
    case FLOAT32_FEATURE:
    case INT16_FEATURE:
      // Every header is a null one of the type before any member takes storage, so
      // that after a refused member the whole ark can still be released.
      for (uint32_t i = 0; i < utt_num; ++i) {
        Feature* member = &ark->utt_feature[i];
        InitNullFeature(member);
        member->type = type;
      }
      for (uint32_t i = 0; i < utt_num; ++i) {
        InitFeature(&ark->utt_feature[i], batch_size, frame_num, dim);
      }
      break;
    default:
      KIV_FAIL_FEATURE_TYPE(type);
  }
  return 1;
}

int InitFloat32FeatureArk(FeatureArk* ark, uint32_t utt_num, uint32_t batch_size,
                          uint32_t frame_num, uint32_t dim) {
  return InitFeatureArk(ark, FLOAT32_FEATURE, utt_num, batch_size, frame_num, dim);
}

int InitInt16FeatureArk(FeatureArk* ark, uint32_t utt_num, uint32_t batch_size, uint32_t frame_num,
                        uint32_t dim) {
  return InitFeatureArk(ark, INT16_FEATURE, utt_num, batch_size, frame_num, dim);
}

// The result points into the ark's own array and is valid only as long as that array is.
Feature* GetFeatureFromFeatureArk(const FeatureArk* feature_ark, uint32_t utt_idx) {
  CHECK((feature_ark->utt_num > utt_idx));
  return &feature_ark->utt_feature[utt_idx];
}

// Gives part k of n as a window on the members of in, without copying them, so releasing a member
// through out releases it for in as well.
int GetSubFeatureArk(const FeatureArk* in, FeatureArk* out, int k, int n) {
  CHECK((n >= 1));
  CHECK((k >= 0));
  CHECK((k < n));
  const uint32_t parts = static_cast<uint32_t>(n);
  const uint32_t part = static_cast<uint32_t>(k);
  const uint32_t q = in->utt_num / parts;
  const uint32_t r = in->utt_num % parts;
  // The last part takes the remainder. Ten members in three parts give sizes 3, 3 and 4, starting
  // at 0, 3 and 6; with two members in three parts, the first two are empty and the last gets
  // both.
  out->utt_num = q + (part == parts - 1 ? r : 0);
  out->utt_feature = in->utt_feature + static_cast<size_t>(q) * part;
  return 1;
}

// Every member must have the given type. Members become null headers of that type, while utt_num
// and the utt_feature array stay as they are.
int ReleaseFeatureArk(FeatureArk* ark, FeatureType type) {
  switch (type) {
    case FLOAT32_FEATURE:
      for (uint32_t i = 0; i < ark->utt_num; ++i) ReleaseFloat32Feature(&ark->utt_feature[i]);
      break;
    case INT16_FEATURE:
      for (uint32_t i = 0; i < ark->utt_num; ++i) ReleaseInt16Feature(&ark->utt_feature[i]);
      break;
    default:
      KIV_FAIL_FEATURE_TYPE(type);
  }
  return 1;
}

int ReleaseFloat32FeatureArk(FeatureArk* ark) { return ReleaseFeatureArk(ark, FLOAT32_FEATURE); }

int ReleaseInt16FeatureArk(FeatureArk* ark) { return ReleaseFeatureArk(ark, INT16_FEATURE); }

// Moves shapes and values between the members' blocks; each block stays with its index. With perm
// {2, 0, 1}, members A, B, C become C, A, B.
int ReorderFeatureArk(FeatureArk* feature_ark, const int* perm) {
  CHECK((feature_ark->utt_feature) != NULL);
  // The scratch feature is shaped from member 0.
  CHECK((feature_ark->utt_num > 0));
  const uint32_t utt_num = feature_ark->utt_num;
  Feature* members = feature_ark->utt_feature;

  // The cycle walk below never ends on a perm with a repeated index, so perm is
  // checked before anything moves; the private copy first serves as the seen marks.
  uint32_t* p = nullptr;
  MEM_CALLOC(p, utt_num, sizeof(uint32_t));
  bool perm_is_permutation = true;
  for (uint32_t i = 0; i < utt_num && perm_is_permutation; ++i) {
    const int v = perm[i];
    // The range tests come first because v is used as an index. As many distinct values in range
    // as there are members can only be a permutation; {0, 0} fails at its second entry.
    perm_is_permutation = v >= 0 && static_cast<uint32_t>(v) < utt_num && p[v] == 0;
    if (perm_is_permutation) p[v] = 1;
  }
  // Freed ahead of the check, as a failing one leaves the function.
  if (!perm_is_permutation) MEM_FREE(p);
  CHECK((perm_is_permutation));
  // The marks have done their work; from here p holds the permutation, and the walk may alter it
  // without touching the caller's array.
  for (uint32_t i = 0; i < utt_num; ++i) p[i] = static_cast<uint32_t>(perm[i]);

  // Member i takes member perm[i]; a refusal half-way through a cycle would lose the
  // member it overwrote, so every destination is checked before anything moves.
  bool every_destination_fits = true;
  for (uint32_t i = 0; i < utt_num && every_destination_fits; ++i) {
    const Feature* src = &members[p[i]];
    // One type throughout, the scratch's included.
    every_destination_fits = members[i].type == members[0].type &&
                             members[i]._alloc_mem_size >= MemberBytes(src);
  }
  if (!every_destination_fits) MEM_FREE(p);
  CHECK((every_destination_fits));

  Feature scratch;
  // Gives the catch block a valid header to release even if the initialisation below is refused.
  InitNullFloat32Feature(&scratch);
  try {
    // The scratch gets exactly the bytes of member 0's shape and does not grow. If that shape is
    // 8000 bytes, a member of 9600 makes the reorder fail. A member 0 with a zero size is refused
    // too.
    if (members[0].type == FLOAT32_FEATURE) {
      InitFloat32Feature(&scratch, members[0].batch_size, members[0].frame_num, members[0].dim);
    } else {
      InitInt16Feature(&scratch, members[0].batch_size, members[0].frame_num, members[0].dim);
    }

    // The scratch takes every member in turn: the largest tried first refuses
    // before anything moves.
    uint32_t largest = 0;
    for (uint32_t j = 1; j < utt_num; ++j) {
      if (MemberBytes(&members[j]) > MemberBytes(&members[largest])) largest = j;
    }
    CopyFeature(&scratch, &members[largest]);

    // Each j starts one cycle. With perm {2, 0, 1}, A is saved, then member 0 takes C, member 2
    // takes B, and member 1 takes A from the scratch, so j = 0 already does all the moves.
    for (uint32_t j = 0; j < utt_num; ++j) {
      CopyFeature(&scratch, &members[j]);
      uint32_t idx = j;
      for (;;) {
        const uint32_t a = p[idx];
        // Marks the position as settled: when j reaches it later, it is a cycle of length one and
        // its own value is copied out and back.
        p[idx] = idx;
        // The cycle is closed. The value wanted here was in member j, which has been overwritten
        // since, so it comes from the scratch.
        if (a == j) break;
        CopyFeature(&members[idx], &members[a]);
        idx = a;
      }
      CopyFeature(&members[idx], &scratch);
    }
  } catch (...) {
    // Refused before anything moved; the scratch block and the copy of perm go back.
    ReleaseFeature(&scratch);
    MEM_FREE(p);
    throw;
  }

  ReleaseFeature(&scratch);
  MEM_FREE(p);
  return 1;
}
