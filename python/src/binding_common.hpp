// SPDX-License-Identifier: MIT
// What the extension's source files share: Python buffers read as the
// library's inputs (samples, bytes) and the library's error type.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "ffi/pcm.hpp"
#include "peaks/peaks.hpp"
#include "reference/signature_parse.hpp"
#include "result.hpp"

namespace vesk::binding {

namespace py = pybind11;

// A computation that failed inside the library; vesk_audio.Error in Python.
struct LibraryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using I32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// The value of a tool call, or its failure raised as LibraryError.
template <class T>
T checked(Result<T> r) {
  if (!r) throw LibraryError(r.error().text);
  return std::move(r).value();
}

inline std::string type_name(const py::handle& obj) {
  return py::str(static_cast<py::object>(py::type::of(obj))).cast<std::string>();
}

// A Python buffer's bytes in their logical order, as memoryview.tobytes()
// gives them, whatever the exporter's strides (negative or with
// sub-offsets): read in place when C-contiguous, else copied once. The
// buffer is held, and so kept from resizing, for as long as this lives;
// it must be destroyed with the GIL held.
class BufferBytes {
 public:
  explicit BufferBytes(const py::handle& obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    size_ = static_cast<std::size_t>(view_.len);
    if (view_.format != nullptr) format_ = view_.format;
    if (PyBuffer_IsContiguous(&view_, 'C') != 0) {
      data_ = static_cast<const std::uint8_t*>(view_.buf);
      return;
    }
    try {
      copy_.resize(size_);
    } catch (...) {
      PyBuffer_Release(&view_);
      throw;
    }
    if (PyBuffer_ToContiguous(copy_.data(), &view_, view_.len, 'C') != 0) {
      PyBuffer_Release(&view_);
      throw py::error_already_set();
    }
    data_ = copy_.data();
  }
  BufferBytes(const BufferBytes&) = delete;
  BufferBytes& operator=(const BufferBytes&) = delete;
  ~BufferBytes() { PyBuffer_Release(&view_); }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // True when each item is one byte of no particular type ('B', 'b', 'c').
  bool raw_bytes() const {
    std::string f = format_;
    if (!f.empty() && std::string("@=<>!").find(f.front()) != std::string::npos) f.erase(0, 1);
    return view_.itemsize == 1 && (f == "B" || f == "b" || f == "c");
  }
  const std::string& format() const { return format_; }

 private:
  Py_buffer view_{};
  std::string format_ = "B";
  std::vector<std::uint8_t> copy_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A clip as it arrived: a NumPy int32 array read in place (copied when its
// strides or byte order need it), or PCM input bytes (4-byte little-endian
// samples) converted once.
class Clip {
 public:
  Clip(const py::object& samples, long long channels) {
    if (channels < 1 || channels > 65535) {
      throw py::value_error("channels must be 1 to 65535, got " + std::to_string(channels));
    }
    channels_ = static_cast<std::uint16_t>(channels);
    if (py::isinstance<py::array>(samples)) {
      take_array(py::reinterpret_borrow<py::array>(samples));
    } else if (py::isinstance<py::bytes>(samples) || py::isinstance<py::bytearray>(samples) ||
               py::isinstance<py::memoryview>(samples)) {
      const BufferBytes in(samples);
      if (in.raw_bytes()) {
        if (in.size() % 4 != 0) {
          throw py::value_error("PCM bytes must be a multiple of 4 long, got " + std::to_string(in.size()));
        }
        owned_ = ffi::pcm_i32_le(in.data(), in.size());
        data_ = owned_.data();
        count_ = owned_.size();
      } else {
        // A typed view (memoryview of an array) means its items, not its
        // bytes: it is taken as the array it views would be.
        py::object arr;
        try {
          arr = py::module_::import("numpy").attr("asarray")(samples);
        } catch (const py::error_already_set&) {
          throw py::type_error("samples must be an int32 array or PCM bytes, got a memoryview of format '" +
                               in.format() + "'");
        }
        take_array(py::reinterpret_borrow<py::array>(arr));
      }
    } else {
      throw py::type_error("samples must be a NumPy int32 array or PCM bytes, got " + type_name(samples));
    }
    if (count_ % channels_ != 0) {
      throw py::value_error(std::to_string(count_) + " samples are not a whole number of frames of " +
                            std::to_string(channels_) + " channels");
    }
  }

  const std::int32_t* data() const { return data_; }
  std::size_t count() const { return count_; }
  std::uint16_t channels() const { return channels_; }

  // Without the GIL: the array stays alive through the reference this
  // object holds.
  peaks::Signature signature() const {
    Result<peaks::Signature> sig = peaks::signature(data_, count_, channels_);
    if (!sig) throw LibraryError(sig.error().text);
    return std::move(sig).value();
  }

 private:
  void take_array(const py::array& arr) {
    // Casting a float or a wider integer array would change its values
    // silently; only 32-bit integers are taken (any byte order or stride).
    if (arr.dtype().kind() != 'i' || arr.dtype().itemsize() != 4) {
      throw py::type_error("samples must be an int32 array, got dtype " +
                           py::str(static_cast<py::object>(arr.dtype())).cast<std::string>());
    }
    if (arr.ndim() != 1) {
      throw py::value_error("samples must be one-dimensional (interleaved), got " + std::to_string(arr.ndim()) +
                            " dimensions");
    }
    array_ = I32Array::ensure(arr);
    if (!array_) throw py::type_error("samples could not be read as an int32 array");
    data_ = array_.data();
    count_ = static_cast<std::size_t>(array_.size());
  }

  I32Array array_;
  std::vector<std::int32_t> owned_;
  const std::int32_t* data_ = nullptr;
  std::size_t count_ = 0;
  std::uint16_t channels_ = 1;
};

// The bytes of a bytes-like object (any buffer but str), in logical order.
class Bytes {
 public:
  Bytes(const py::object& obj, const char* what) : in_(checked(obj, what)) {}
  const std::uint8_t* data() const { return in_.data(); }
  std::size_t size() const { return in_.size(); }

 private:
  static const py::object& checked(const py::object& obj, const char* what) {
    if (!PyObject_CheckBuffer(obj.ptr()) || py::isinstance<py::str>(obj)) {
      throw py::type_error(std::string(what) + " must be bytes-like, got " + type_name(obj));
    }
    return obj;
  }
  BufferBytes in_;
};

inline peaks::Signature parse(const Bytes& stream) {
  Result<peaks::Signature> sig = reference::parse_signature_stream(stream.data(), stream.size());
  if (!sig) throw LibraryError("signature stream: " + sig.error().text);
  return std::move(sig).value();
}

inline py::bytes to_bytes(const Buffer& b) {
  return py::bytes(reinterpret_cast<const char*>(b.data()), static_cast<py::ssize_t>(b.size()));
}

// The store's bindings (store.cpp), when the tool's core is built.
void bind_store(py::module_& m);
void bind_shard_index(py::module_& m);

}  // namespace vesk::binding
