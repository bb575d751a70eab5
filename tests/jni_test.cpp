// SPDX-License-Identifier: MIT
// The JNI natives against a fake JNIEnv whose function table holds only the
// five functions the natives may use (any other entry is null), recording
// each call, so the order of the calls and every failure path show without a
// Java virtual machine.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstring>
#include <vector>

#include "alloc_limit.hpp"
#include "ffi/index_builder.hpp"
#include "test_signals.hpp"
#include "vesk_audio/vesk_audio.h"
#include "wav_builder.hpp"

extern "C" {
// Calls the JNI natives directly and compares the fake JVM's log of calls with an expected list. A
// test makes a Jvm, wraps its input in a FakeBytes and passes that object's address as if it were
// a Java array; the fake's functions cast it back. Only one Jvm may be alive at a time, because
// those functions find it through a static pointer. The later tests refuse memory at chosen points
// and check the status, the result and that nothing stays allocated.
jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_decodeWavNative(JNIEnv*, jclass, jbyteArray, jintArray);
jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_signatureWavNative(JNIEnv*, jclass, jbyteArray, jintArray);
jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_signaturePcmNative(JNIEnv*, jclass, jbyteArray, jint, jintArray);
jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_matchNative(JNIEnv*, jclass, jlong, jbyteArray, jint, jintArray);
jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_voicesPcmNative(JNIEnv*, jclass, jlong, jint, jintArray);
// There is no status array here, so failure shows as a handle of 0.
jlong JNICALL Java_brel_vesk_audio_VeskAudio_indexNewNative(JNIEnv*, jclass);
// Nothing is returned, so the status array is the one place where the outcome shows.
void JNICALL Java_brel_vesk_audio_VeskAudio_indexAddNative(JNIEnv*, jclass, jlong, jbyteArray, jint, jintArray);
void JNICALL Java_brel_vesk_audio_VeskAudio_indexFreeNative(JNIEnv*, jclass, jlong);
}

namespace {

enum class Fn { GetArrayLength, GetByteArrayRegion, NewByteArray, SetByteArrayRegion, SetIntArrayRegion };

// One entry of the log. Fields that a function has no use for are set to 0 or false, so that whole
// entries can be compared.
struct Call {
  Fn fn;
  jsize start, len;  // the region, or the length asked of NewByteArray
  // Recorded because a copy of zero bytes must still be given a real buffer.
  bool buf_null;
  jint value;  // the status written
  friend bool operator==(const Call& a, const Call& b) {
    return a.fn == b.fn && a.start == b.start && a.len == b.len && a.buf_null == b.buf_null && a.value == b.value;
  }
};

// A Java byte[] as the fake sees it.
struct FakeBytes {
  std::vector<std::uint8_t> data;
  // Kept apart from data.size() so that a test can report a negative length.
  jsize reported_len;  // what GetArrayLength says
};

// The table entries are lambdas without captures, since a function table takes plain function
// pointers. They reach the object through current_, which the constructor sets and the destructor
// clears.
class Jvm {
 public:
  Jvm() {
    current_ = this;
    calls.reserve(16);
    // Room for four results: a fifth could move the vector's storage and leave the jbyteArray
    // values already handed out dangling.
    arrays_.reserve(4);
    table_.GetArrayLength = [](JNIEnv*, jarray a) {
      const alloc_limit::Unwatched scaffolding;  // the fake JVM's own storage is not the natives'
      current_->calls.push_back({Fn::GetArrayLength, 0, 0, false, 0});
      return reinterpret_cast<FakeBytes*>(a)->reported_len;
    };
    table_.GetByteArrayRegion = [](JNIEnv*, jbyteArray a, jsize start, jsize len, jbyte* buf) {
      const alloc_limit::Unwatched scaffolding;  // the fake JVM's own storage is not the natives'
      current_->calls.push_back({Fn::GetByteArrayRegion, start, len, buf == nullptr, 0});
      // With nothing to copy, memcpy is skipped, as the data pointer of an empty vector may be
      // null.
      if (len > 0)
        std::memcpy(buf, reinterpret_cast<FakeBytes*>(a)->data.data() + start, static_cast<std::size_t>(len));
    };
    table_.NewByteArray = [](JNIEnv*, jsize len) -> jbyteArray {
      const alloc_limit::Unwatched scaffolding;  // the fake JVM's own storage is not the natives'
      current_->calls.push_back({Fn::NewByteArray, 0, len, false, 0});
      // The attempt is logged before it fails, so an expected list includes the refused
      // NewByteArray.
      if (current_->fail_new_array) return nullptr;
      current_->arrays_.push_back(FakeBytes{std::vector<std::uint8_t>(static_cast<std::size_t>(len)), len});
      return reinterpret_cast<jbyteArray>(&current_->arrays_.back());
    };
    table_.SetByteArrayRegion = [](JNIEnv*, jbyteArray a, jsize start, jsize len, const jbyte* buf) {
      const alloc_limit::Unwatched scaffolding;  // the fake JVM's own storage is not the natives'
      current_->calls.push_back({Fn::SetByteArrayRegion, start, len, buf == nullptr, 0});
      if (len > 0)
        std::memcpy(reinterpret_cast<FakeBytes*>(a)->data.data() + start, buf, static_cast<std::size_t>(len));
    };
    table_.SetIntArrayRegion = [](JNIEnv*, jintArray, jsize start, jsize len, const jint* buf) {
      const alloc_limit::Unwatched scaffolding;  // the fake JVM's own storage is not the natives'
      // The first integer is what gets logged; the expected entries ask for a region of length 1.
      current_->calls.push_back({Fn::SetIntArrayRegion, start, len, false, *buf});
      current_->status_written = *buf;
    };
    // In C++ a JNIEnv forwards its member functions through this pointer, so env->GetArrayLength
    // ends up in the lambda above.
    env_.functions = &table_;
  }
  ~Jvm() { current_ = nullptr; }
  // A copy's env_ would still point at the table inside the original object.
  Jvm(const Jvm&) = delete;
  Jvm& operator=(const Jvm&) = delete;

  JNIEnv* env() { return &env_; }
  static jbyteArray java(FakeBytes& b) { return reinterpret_cast<jbyteArray>(&b); }
  // The fake status array; what was written is in status_written.
  jintArray status() { return reinterpret_cast<jintArray>(&status_written); }
  // The reference points into storage that a result array shares with its Jvm, so a result needed
  // after the Jvm is gone must be copied.
  static const std::vector<std::uint8_t>& bytes(jbyteArray a) { return reinterpret_cast<FakeBytes*>(a)->data; }

  std::vector<Call> calls;
  // 7 is none of the statuses expected in these tests (0, -1, -2), so it shows that nothing was
  // written.
  jint status_written = 7;
  bool fail_new_array = false;

 private:
  static inline Jvm* current_ = nullptr;
  JNINativeInterface_ table_{};
  JNIEnv env_{};
  std::vector<FakeBytes> arrays_;  // reserved: the addresses handed out stay valid
};

// An index handle released however the test ends.
struct Handle {
  IndexBuilder* builder = vesk_audio_index_new();
  Handle() = default;
  // A copy would release the same builder twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { vesk_audio_index_free(builder); }
  // The natives take the builder's address as a Java long.
  jlong java() const { return reinterpret_cast<jlong>(builder); }
};

FakeBytes fake(const std::vector<std::uint8_t>& data) { return {data, static_cast<jsize>(data.size())}; }

// These helpers build the log entries of an ordinary call: regions start at 0 and the buffer is
// not null.
Call length() { return {Fn::GetArrayLength, 0, 0, false, 0}; }
Call copy_in(jsize n) { return {Fn::GetByteArrayRegion, 0, n, false, 0}; }
Call new_array(jsize n) { return {Fn::NewByteArray, 0, n, false, 0}; }
Call copy_out(jsize n) { return {Fn::SetByteArrayRegion, 0, n, false, 0}; }
Call status(jint v) { return {Fn::SetIntArrayRegion, 0, 1, false, v}; }

// 12288 samples of four bytes, 49152 bytes in all.
const std::vector<std::uint8_t> kClip = testsig::to_le_bytes(testsig::tones(3 * 4096, 1, 5));

// Gets the expected bytes from the C function, so the JNI tests check the passing of data and not
// the signature itself. The buffer is copied before it goes back to vesk_audio_free with the
// length it came with.
std::vector<std::uint8_t> c_signature(const std::vector<std::uint8_t>& pcm, std::uint32_t channels) {
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vesk_audio_signature_pcm(pcm.data(), pcm.size(), channels, &out, &len), 0);
  std::vector<std::uint8_t> v(out, out + len);
  vesk_audio_free(out, len);
  return v;
}

}  // namespace

TEST(Jni, SuccessCopiesInCallsCopiesOutThenWritesTheStatus) {
  Jvm jvm;
  FakeBytes in = fake(kClip);
  jbyteArray r = Java_brel_vesk_audio_VeskAudio_signaturePcmNative(jvm.env(), nullptr, Jvm::java(in), 1, jvm.status());
  ASSERT_NE(r, nullptr);
  const std::vector<std::uint8_t> want = c_signature(kClip, 1);
  EXPECT_EQ(Jvm::bytes(r), want);
  const auto n = static_cast<jsize>(kClip.size());
  const auto m = static_cast<jsize>(want.size());
  // Comparing the whole log also rules out extra calls, such as a second status write.
  EXPECT_EQ(jvm.calls, (std::vector<Call>{length(), copy_in(n), new_array(m), copy_out(m), status(0)}));
}

TEST(Jni, EmptyArrayIsCopiedThroughANonNullBuffer) {
  Jvm jvm;
  FakeBytes in = fake({});
  jbyteArray r = Java_brel_vesk_audio_VeskAudio_signaturePcmNative(jvm.env(), nullptr, Jvm::java(in), 1, jvm.status());
  ASSERT_NE(r, nullptr);
  // An empty clip is no error: its signature is 16 zero bytes, which still go back as an array.
  EXPECT_EQ(Jvm::bytes(r), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(jvm.calls, (std::vector<Call>{length(), copy_in(0), new_array(16), copy_out(16), status(0)}));
}

TEST(Jni, FailuresWriteTheirStatusAndStop) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    jsize reported_len;
    jint channels;
    std::vector<Call> want;
  };
  // A negative length is refused before anything is copied, a bad channel count after the copy. In
  // the last case 8 bytes are two samples, fewer than the 12 bytes that one frame of three
  // channels takes, hence -2.
  const Case cases[] = {
      {"negative length", kClip, -1, 1, {length(), status(-1)}},
      {"channels 0",
       kClip,
       static_cast<jsize>(kClip.size()),
       0,
       {length(), copy_in(static_cast<jsize>(kClip.size())), status(-1)}},
      {"channels -1",
       kClip,
       static_cast<jsize>(kClip.size()),
       -1,
       {length(), copy_in(static_cast<jsize>(kClip.size())), status(-1)}},
      {"partial frame", {0, 0, 0, 0, 0, 0, 0, 0}, 8, 3, {length(), copy_in(8), status(-2)}},
  };
  // A new Jvm for each case starts with an empty log.
  for (const Case& c : cases) {
    Jvm jvm;
    FakeBytes in{c.data, c.reported_len};
    EXPECT_EQ(
        Java_brel_vesk_audio_VeskAudio_signaturePcmNative(jvm.env(), nullptr, Jvm::java(in), c.channels, jvm.status()),
        nullptr)
        << c.name;
    EXPECT_EQ(jvm.calls, c.want) << c.name;
  }
  Jvm jvm;
  EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_decodeWavNative(jvm.env(), nullptr, nullptr, jvm.status()), nullptr);
  // A null array is refused before its length is asked for, so the status is the sole entry.
  EXPECT_EQ(jvm.calls, std::vector<Call>{status(-1)});
}

TEST(Jni, InputCopyThatCannotBeAllocatedGivesMinusTwo) {
  Jvm jvm;
  FakeBytes in = fake(kClip);
  FakeBytes index_in = fake(kClip);
  const Handle h;
  {
    // The limit is one byte less than the clip, so the buffer for the input copy cannot be had.
    // The index handle is made before the limit applies, and the block ends it before the expected
    // list is built.
    alloc_limit::Limit limit(kClip.size() - 1);
    EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_signaturePcmNative(jvm.env(), nullptr, Jvm::java(in), 1, jvm.status()),
              nullptr);
    Java_brel_vesk_audio_VeskAudio_indexAddNative(jvm.env(), nullptr, h.java(), Jvm::java(index_in), 1, jvm.status());
  }
  EXPECT_EQ(jvm.calls, (std::vector<Call>{length(), status(-2), length(), status(-2)}));
}

TEST(Jni, FailedNewByteArrayReleasesTheOutputAndLeavesTheStatus) {
  // NewByteArray leaves an OutOfMemoryError pending, after which no JNI call
  // is allowed; the output buffer must still be released (the sanitizer
  // build reports a leak otherwise).
  Jvm jvm;
  jvm.fail_new_array = true;
  FakeBytes in = fake(kClip);
  EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_signaturePcmNative(jvm.env(), nullptr, Jvm::java(in), 1, jvm.status()),
            nullptr);
  EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_voicesPcmNative(jvm.env(), nullptr, 1, 4096, jvm.status()), nullptr);
  const auto n = static_cast<jsize>(kClip.size());
  // The first call stops after NewByteArray fails, with no copy out and no status. The second has
  // no input to read, so its one entry is the request for 4 * 4096 = 16384 bytes.
  EXPECT_EQ(jvm.calls,
            (std::vector<Call>{length(), copy_in(n), new_array(static_cast<jsize>(c_signature(kClip, 1).size())),
                               new_array(4 * 4096)}));
  EXPECT_EQ(jvm.status_written, 7);
}

TEST(Jni, NullEnvOrStatusTouchesNothing) {
  Jvm jvm;
  FakeBytes in = fake(kClip);
  const Handle handle;
  const jlong h = handle.java();
  for (JNIEnv* env : {static_cast<JNIEnv*>(nullptr), jvm.env()}) {
    // One of the two is missing in each round: first the environment, with a real status array,
    // then the status array, with a real environment.
    jintArray st = env == nullptr ? jvm.status() : nullptr;
    EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_decodeWavNative(env, nullptr, Jvm::java(in), st), nullptr);
    EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_signatureWavNative(env, nullptr, Jvm::java(in), st), nullptr);
    EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_signaturePcmNative(env, nullptr, Jvm::java(in), 1, st), nullptr);
    EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_matchNative(env, nullptr, h, Jvm::java(in), 1, st), nullptr);
    EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_voicesPcmNative(env, nullptr, 1, 10, st), nullptr);
    Java_brel_vesk_audio_VeskAudio_indexAddNative(env, nullptr, h, Jvm::java(in), 1, st);
  }
  EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_indexNewNative(nullptr, nullptr), 0);
  Java_brel_vesk_audio_VeskAudio_indexFreeNative(nullptr, nullptr, h);  // ignored: the handle stays alive
  // A handle of 0 is accepted and does nothing.
  Java_brel_vesk_audio_VeskAudio_indexFreeNative(jvm.env(), nullptr, 0);
  EXPECT_TRUE(jvm.calls.empty());
  EXPECT_EQ(jvm.status_written, 7);
}

TEST(Jni, IndexNativesPassTheHandleAndStatusThrough) {
  Jvm jvm;
  FakeBytes in = fake(kClip);
  const jlong h = Java_brel_vesk_audio_VeskAudio_indexNewNative(jvm.env(), nullptr);
  ASSERT_NE(h, 0);
  // Releases the handle through the native itself, also when an ASSERT leaves the test early.
  struct Free {
    JNIEnv* env;
    jlong h;
    ~Free() { Java_brel_vesk_audio_VeskAudio_indexFreeNative(env, nullptr, h); }
  } free_h{jvm.env(), h};
  const auto n = static_cast<jsize>(kClip.size());
  Java_brel_vesk_audio_VeskAudio_indexAddNative(jvm.env(), nullptr, h, Jvm::java(in), 1, jvm.status());
  // The handle of 0 is refused with -1, but only after the input has been copied, as the log below
  // shows.
  Java_brel_vesk_audio_VeskAudio_indexAddNative(jvm.env(), nullptr, 0, Jvm::java(in), 1, jvm.status());
  jbyteArray r = Java_brel_vesk_audio_VeskAudio_matchNative(jvm.env(), nullptr, h, Jvm::java(in), 1, jvm.status());
  ASSERT_NE(r, nullptr);
  const std::vector<std::uint8_t>& m = Jvm::bytes(r);
  // A match is a 12-byte header followed by 20 bytes per row, so one row makes 32 bytes. Byte 11
  // is the last of the header and the low end of the row count.
  ASSERT_GE(m.size(), 32u);
  EXPECT_EQ(m[11], 1) << "one row";
  const auto len = static_cast<jsize>(m.size());
  EXPECT_EQ(jvm.calls, (std::vector<Call>{length(), copy_in(n), status(0), length(), copy_in(n), status(-1), length(),
                                          copy_in(n), new_array(len), copy_out(len), status(0)}));
}

TEST(Jni, VoicesCounts) {
  Jvm jvm;
  // A count of 0 succeeds with an empty array, not a null one, and a negative seed is accepted.
  jbyteArray empty = Java_brel_vesk_audio_VeskAudio_voicesPcmNative(jvm.env(), nullptr, -1, 0, jvm.status());
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(Jvm::bytes(empty).empty());
  EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_voicesPcmNative(jvm.env(), nullptr, 1, -5, jvm.status()), nullptr);
  // 0x7FFFFFFF / 4 + 1 is 536870912 samples, or 2147483648 bytes, one more than a Java array
  // length can express. The log shows that this is refused without asking for an array.
  EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_voicesPcmNative(jvm.env(), nullptr, 1, 0x7FFFFFFF / 4 + 1, jvm.status()),
            nullptr);
  EXPECT_EQ(jvm.calls, (std::vector<Call>{new_array(0), copy_out(0), status(0), status(-1), status(-2)}));
}

// Every allocation of every native refused in turn, the first, then the
// second, ... until the call gets through: each refusal writes -2 (no status
// for indexNewNative, which returns 0), returns no array and leaves nothing
// allocated; the call that gets through gives the unhindered result.
TEST(Jni, EachRefusedAllocationGivesMinusTwoAndReleasesEverything) {
  const std::vector<std::uint8_t> wav = [] {
    wavb::Bytes data;
    // Keeps the upper 16 bits of each 32-bit sample, written as two bytes to make 16-bit data.
    for (const std::int32_t v : testsig::tones(4096 + 2048, 1, 9))
      wavb::put_le(data, static_cast<std::uint32_t>(v) >> 16, 2);
    return wavb::simple(wavb::Fmt{}, data);
  }();
  // Filled before any allocation is refused, so the match case always has one clip to find.
  const Handle refs;
  ASSERT_EQ(vesk_audio_index_add(refs.builder, kClip.data(), kClip.size(), 1), 0);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    // Runs the native; a non-null result is the array it returned.
    jbyteArray (*call)(Jvm&, FakeBytes&, jlong);
  };
  const Case cases[] = {
      {"signaturePcmNative", kClip,
       [](Jvm& j, FakeBytes& in, jlong) {
         return Java_brel_vesk_audio_VeskAudio_signaturePcmNative(j.env(), nullptr, Jvm::java(in), 1, j.status());
       }},
      {"decodeWavNative", wav,
       [](Jvm& j, FakeBytes& in, jlong) {
         return Java_brel_vesk_audio_VeskAudio_decodeWavNative(j.env(), nullptr, Jvm::java(in), j.status());
       }},
      {"signatureWavNative", wav,
       [](Jvm& j, FakeBytes& in, jlong) {
         return Java_brel_vesk_audio_VeskAudio_signatureWavNative(j.env(), nullptr, Jvm::java(in), j.status());
       }},
      {"matchNative", kClip,
       [](Jvm& j, FakeBytes& in, jlong h) {
         return Java_brel_vesk_audio_VeskAudio_matchNative(j.env(), nullptr, h, Jvm::java(in), 1, j.status());
       }},
      {"voicesPcmNative",
       {},
       [](Jvm& j, FakeBytes&, jlong) {
         return Java_brel_vesk_audio_VeskAudio_voicesPcmNative(j.env(), nullptr, 3, 5000, j.status());
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> want;
    {
      Jvm jvm;
      FakeBytes in = fake(c.input);
      const jbyteArray r = c.call(jvm, in, refs.java());
      ASSERT_NE(r, nullptr) << c.name;
      // Copied, because the array belongs to the Jvm that ends with this block.
      want = Jvm::bytes(r);
    }
    // If a call makes k allocations, rounds 1 to k each refuse one of them and round k + 1 gets
    // through, which ends the loop.
    for (std::size_t n = 1;; ++n) {
      ASSERT_LT(n, 20000u) << c.name << " never stops allocating";
      Jvm jvm;
      FakeBytes in = fake(c.input);
      // Set up after the Jvm and the input, so that building them does not count towards n.
      const alloc_limit::FailNth fail(n);
      const jbyteArray r = c.call(jvm, in, refs.java());
      EXPECT_EQ(fail.live(), 0u) << c.name << ", allocation " << n;
      if (!fail.fired()) {
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(Jvm::bytes(r), want) << c.name;
        EXPECT_EQ(jvm.status_written, 0) << c.name;
        // Getting through at n = 1 would mean that no allocation was ever refused and the failure
        // path was never tried.
        EXPECT_GT(n, 1u) << c.name;
        break;
      }
      ASSERT_EQ(r, nullptr) << c.name << ", allocation " << n;
      ASSERT_EQ(jvm.status_written, -2) << c.name << ", allocation " << n;
    }
  }

  // Adding has its own loop because a successful add leaves its signature allocated in the handle;
  // live() is therefore checked only after a refusal.
  for (std::size_t n = 1;; ++n) {
    ASSERT_LT(n, 20000u) << "indexAddNative never stops allocating";
    Jvm jvm;
    FakeBytes in = fake(kClip);
    // A fresh handle in each round, so that the size checks below see the outcome of this one add.
    const Handle h;
    bool fired = false;
    {
      const alloc_limit::FailNth fail(n);
      Java_brel_vesk_audio_VeskAudio_indexAddNative(jvm.env(), nullptr, h.java(), Jvm::java(in), 1, jvm.status());
      fired = fail.fired();
      if (fired) {
        EXPECT_EQ(fail.live(), 0u) << "indexAddNative, allocation " << n;
      }
    }
    if (!fired) {
      EXPECT_EQ(jvm.status_written, 0);
      EXPECT_EQ(h.builder->index.size(), 1u);
      break;
    }
    ASSERT_EQ(jvm.status_written, -2) << "indexAddNative, allocation " << n;
    // A refused add must leave the index empty, so a caller can try again without a half-added
    // clip taking an id.
    ASSERT_TRUE(h.builder->index.size() == 0) << "indexAddNative, allocation " << n;
  }

  Jvm jvm;
  {
    const alloc_limit::FailNth fail(1);
    EXPECT_EQ(Java_brel_vesk_audio_VeskAudio_indexNewNative(jvm.env(), nullptr), 0);
    EXPECT_TRUE(fail.fired());
    EXPECT_EQ(fail.live(), 0u);
  }
  // Neither success nor failure of indexNewNative is reported through JNI, so the log stays empty.
  EXPECT_TRUE(jvm.calls.empty());
}
