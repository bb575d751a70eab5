// SPDX-License-Identifier: MIT
// The JNI natives of brel.vesk.audio.VeskAudio. Each copies its Java input
// into a native buffer, calls one C function, copies the result into a new
// Java array and reports the C status through element 0 of the caller's
// int[]. Only GetArrayLength, GetByteArrayRegion, NewByteArray,
// SetByteArrayRegion and SetIntArrayRegion are used; arrays are copied, never
// pinned, and an exception raised by one of them is left pending for Java.
#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "ffi/call_frame.hpp"
#include "vesk_audio/vesk_audio.h"

#ifdef VESK_AUDIO_JNI_HEADER
// javac's declarations of the natives: a definition below whose signature
// drifts from the Java class no longer compiles.
#  include "brel_vesk_audio_VeskAudio.h"
#endif

using namespace vesk;

namespace {

constexpr std::size_t kMaxJavaArray = static_cast<std::size_t>(std::numeric_limits<jsize>::max());

void put_status(JNIEnv* env, jintArray status, std::int32_t value) {
  const jint v = value;
  env->SetIntArrayRegion(status, 0, 1, &v);
}

IndexBuilder* builder_of(jlong handle) { return reinterpret_cast<IndexBuilder*>(static_cast<std::intptr_t>(handle)); }

// The native copy of a Java byte[], exactly as long as the array; an empty
// array still gets a non-null address.
class InputCopy {
 public:
  // False for a null array or a negative length. Throws std::bad_alloc when
  // the copy cannot be allocated.
  bool read(JNIEnv* env, jbyteArray array) {
    if (array == nullptr) return false;
    const jsize len = env->GetArrayLength(array);
    if (len < 0) return false;
    size_ = static_cast<std::size_t>(len);
    data_.reset(new std::uint8_t[size_]);
    env->GetByteArrayRegion(array, 0, len, reinterpret_cast<jbyte*>(data_.get()));
    return true;
  }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// An output buffer handed out by a C function; released exactly once, on
// every path.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { release(); }

  std::uint8_t** ptr() { return &data_; }
  std::size_t* len() { return &len_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return len_; }
  void release() {
    vesk_audio_free(data_, len_);
    data_ = nullptr;
    len_ = 0;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// Copies a C output into a new Java byte[]; the output is released before
// the status is written.
jbyteArray to_java(JNIEnv* env, jintArray status, Output& out) {
  if (out.size() > kMaxJavaArray) {
    out.release();
    put_status(env, status, ffi::kFailed);
    return nullptr;
  }
  const auto len = static_cast<jsize>(out.size());
  jbyteArray result = env->NewByteArray(len);
  if (result == nullptr) {
    // NewByteArray has left an OutOfMemoryError pending, and no further JNI
    // call is allowed with it: the error itself tells Java the call failed,
    // so the status stays unwritten.
    out.release();
    return nullptr;
  }
  env->SetByteArrayRegion(result, 0, len, reinterpret_cast<const jbyte*>(out.data()));
  out.release();
  put_status(env, status, ffi::kOk);
  return result;
}

// The shared body of the natives that take one byte[] and return one:
// `call(data, len, out, out_len)` runs the C function.
template <class Call>
jbyteArray bytes_to_bytes(JNIEnv* env, jbyteArray input, jintArray status, Call call) noexcept {
  if (env == nullptr || status == nullptr) return nullptr;
  try {
    InputCopy in;
    if (!in.read(env, input)) {
      put_status(env, status, ffi::kInvalid);
      return nullptr;
    }
    Output out;
    const std::int32_t st = call(in.data(), in.size(), out.ptr(), out.len());
    if (st != ffi::kOk) {
      put_status(env, status, st);
      return nullptr;
    }
    return to_java(env, status, out);
  } catch (...) {
    // Only the input copy's allocation can throw; nothing is held past here.
    put_status(env, status, ffi::kFailed);
    return nullptr;
  }
}

}  // namespace

extern "C" VESK_AUDIO_API jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_decodeWavNative(JNIEnv* env, jclass,
                                                                                            jbyteArray wav,
                                                                                            jintArray status) {
  return bytes_to_bytes(env, wav, status,
                        [](const std::uint8_t* p, std::size_t n, std::uint8_t** out, std::size_t* out_len) {
                          return vesk_audio_decode_wav(p, n, out, out_len);
                        });
}

extern "C" VESK_AUDIO_API jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_signatureWavNative(JNIEnv* env, jclass,
                                                                                               jbyteArray wav,
                                                                                               jintArray status) {
  return bytes_to_bytes(env, wav, status,
                        [](const std::uint8_t* p, std::size_t n, std::uint8_t** out, std::size_t* out_len) {
                          return vesk_audio_signature_wav(p, n, out, out_len);
                        });
}

extern "C" VESK_AUDIO_API jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_signaturePcmNative(JNIEnv* env, jclass,
                                                                                               jbyteArray pcm,
                                                                                               jint channels,
                                                                                               jintArray status) {
  const auto ch = static_cast<std::uint32_t>(channels);  // a negative int arrives as 2^31 or more: refused
  return bytes_to_bytes(env, pcm, status,
                        [ch](const std::uint8_t* p, std::size_t n, std::uint8_t** out, std::size_t* out_len) {
                          return vesk_audio_signature_pcm(p, n, ch, out, out_len);
                        });
}

extern "C" VESK_AUDIO_API jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_matchNative(JNIEnv* env, jclass,
                                                                                        jlong handle, jbyteArray pcm,
                                                                                        jint channels,
                                                                                        jintArray status) {
  const IndexBuilder* builder = builder_of(handle);
  const auto ch = static_cast<std::uint32_t>(channels);
  return bytes_to_bytes(env, pcm, status,
                        [builder, ch](const std::uint8_t* p, std::size_t n, std::uint8_t** out, std::size_t* out_len) {
                          return vesk_audio_match(builder, p, n, ch, out, out_len);
                        });
}

extern "C" VESK_AUDIO_API jbyteArray JNICALL Java_brel_vesk_audio_VeskAudio_voicesPcmNative(JNIEnv* env, jclass,
                                                                                            jlong seed, jint count,
                                                                                            jintArray status) {
  if (env == nullptr || status == nullptr) return nullptr;
  // A negative count would ask for more than 2^63 samples: an invalid
  // argument. A count whose bytes cannot fill one Java array fails without
  // computing a signal of up to 8 GiB first.
  if (count < 0) {
    put_status(env, status, ffi::kInvalid);
    return nullptr;
  }
  if (static_cast<std::size_t>(count) > kMaxJavaArray / 4) {
    put_status(env, status, ffi::kFailed);
    return nullptr;
  }
  Output out;
  const std::int32_t st =
      vesk_audio_voices_pcm(static_cast<std::uint64_t>(seed), static_cast<std::size_t>(count), out.ptr(), out.len());
  if (st != ffi::kOk) {
    put_status(env, status, st);
    return nullptr;
  }
  return to_java(env, status, out);
}

extern "C" VESK_AUDIO_API jlong JNICALL Java_brel_vesk_audio_VeskAudio_indexNewNative(JNIEnv* env, jclass) {
  if (env == nullptr) return 0;
  return static_cast<jlong>(reinterpret_cast<std::intptr_t>(vesk_audio_index_new()));
}

extern "C" VESK_AUDIO_API void JNICALL Java_brel_vesk_audio_VeskAudio_indexAddNative(JNIEnv* env, jclass, jlong handle,
                                                                                     jbyteArray pcm, jint channels,
                                                                                     jintArray status) {
  if (env == nullptr || status == nullptr) return;
  try {
    InputCopy in;
    if (!in.read(env, pcm)) {
      put_status(env, status, ffi::kInvalid);
      return;
    }
    put_status(env, status,
               vesk_audio_index_add(builder_of(handle), in.data(), in.size(), static_cast<std::uint32_t>(channels)));
  } catch (...) {
    put_status(env, status, ffi::kFailed);
  }
}

extern "C" VESK_AUDIO_API void JNICALL Java_brel_vesk_audio_VeskAudio_indexFreeNative(JNIEnv* env, jclass,
                                                                                      jlong handle) {
  if (env == nullptr || handle == 0) return;
  vesk_audio_index_free(builder_of(handle));
}
