// The browser's copy of a manifest, made on the Python objects that the page receives. A poll
// reads manifest.json straight into those objects and strips them in place, so a large manifest
// is parsed once and converted never: the poll runs every few seconds inside aaPanel's web
// process. Header-only, included by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/host_python.h"

namespace hx::api::py {

namespace pybind = pybind11;

// A key the poll reads or writes, made once and interned: a poll looks up thousands of them,
// and a lookup with a text made each time costs more than the lookup.
class Key {
 public:
  explicit Key(const char* text) : text_(text), object_(PyUnicode_InternFromString(text)) {
    if (!object_) throw pybind::error_already_set();
  }
  PyObject* ptr() const { return object_; }
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* object_;  // kept for the life of the interpreter
};

// The keys of the manifest's records that the public copy and the poll touch.
struct ManifestKeys {
  Key sites{"sites"}, databases{"databases"}, db_users{"db_users"}, ftp{"ftp"}, mailboxes{"mailboxes"}, zones{"zones"};
  Key ssl{"ssl"}, files{"files"}, src{"src"}, exclude{"exclude"}, not_after{"not_after"}, expired{"expired"};
  Key hash{"hash"}, password{"password"}, keeps_password{"keeps_password"};
  Key records{"records"}, type{"type"}, name{"name"}, value{"value"};
  Key php{"php"}, needs{"needs"}, check{"check"};
  Key a_record{"A"}, apex{"@"}, www{"www"}, mail{"mail"};
};

inline const ManifestKeys& keys() {
  static const ManifestKeys* made = new ManifestKeys();
  return *made;
}

// What Python raises for obj.get on a value that is no record.
[[noreturn]] inline void raise_no_get(pybind::handle value) {
  throw pybind::attribute_error("'" + std::string(Py_TYPE(value.ptr())->tp_name) + "' object has no attribute 'get'");
}

// The member `key` of a record, borrowed, or nullptr.
inline PyObject* member(pybind::handle record, const Key& key) {
  PyObject* value = PyDict_GetItemWithError(record.ptr(), key.ptr());
  if (!value && PyErr_Occurred()) throw pybind::error_already_set();
  return value;
}

// record.get(key): the member or None.
inline pybind::object get(pybind::handle record, const Key& key) {
  if (!PyDict_Check(record.ptr())) raise_no_get(record);
  PyObject* value = member(record, key);
  return value ? pybind::reinterpret_borrow<pybind::object>(value) : pybind::none();
}

// record[key]: the member, or KeyError.
inline pybind::object item(pybind::handle record, const Key& key) {
  if (!PyDict_Check(record.ptr())) throw pybind::type_error("a manifest item must be a record");
  PyObject* value = member(record, key);
  if (!value) throw pybind::key_error(key.text());
  return pybind::reinterpret_borrow<pybind::object>(value);
}

inline void set(pybind::handle record, const Key& key, pybind::handle value) {
  if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) != 0) throw pybind::error_already_set();
}

inline bool truth(pybind::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw pybind::error_already_set();
  return result == 1;
}

// The elements of the list member `key` (absent: none), as Python's iteration gives them.
inline pybind::list elements(pybind::handle record, const Key& key) {
  if (!PyDict_Check(record.ptr())) raise_no_get(record);
  PyObject* value = member(record, key);
  if (!value) return pybind::list();
  return pybind::list(pybind::reinterpret_borrow<pybind::object>(value));
}

inline void remove(pybind::handle record, const Key& key) {
  if (!PyDict_Check(record.ptr())) raise_no_get(record);
  if (member(record, key) && PyDict_DelItem(record.ptr(), key.ptr()) != 0) throw pybind::error_already_set();
}

// A record of the two named members of `from`, None for a missing one.
inline pybind::dict cut(pybind::handle from, const Key& first, const Key& second) {
  pybind::object first_value = get(from, first);
  pybind::object second_value = get(from, second);
  pybind::dict record;
  set(record, first, first_value);
  set(record, second, second_value);
  return record;
}

// Strips a private copy of a manifest in place: each site's ssl to {not_after, expired} and its
// files to {src, exclude}, the hashes of database users and FTP accounts, and each mailbox's hash
// and password, which leave only the flag keeps_password behind.
inline void strip_secrets(pybind::handle copy) {
  const ManifestKeys& k = keys();
  for (auto site : elements(copy, k.sites)) {
    if (truth(get(site, k.ssl))) set(site, k.ssl, cut(item(site, k.ssl), k.not_after, k.expired));
    set(site, k.files, cut(item(site, k.files), k.src, k.exclude));
  }
  for (const Key* list : {&k.db_users, &k.ftp})
    for (auto entry : elements(copy, *list)) remove(entry, k.hash);
  for (auto box : elements(copy, k.mailboxes)) {
    bool keeps = truth(get(box, k.hash)) || truth(get(box, k.password));
    set(box, k.keeps_password, keeps ? Py_True : Py_False);
    remove(box, k.hash);
    remove(box, k.password);
  }
}

// The stripped copy of `manifest`, which shares nothing with it: its JSON text parsed back.
inline pybind::object public_manifest(pybind::handle manifest) {
  pybind::module_ json_module = pybind::module_::import("json");
  pybind::object copy = json_module.attr("loads")(json_module.attr("dumps")(manifest));
  strip_secrets(copy);
  return copy;
}

inline bool all_ascii(const char* data, size_t size) {
  uint64_t seen = 0;  // a word at a time, with no branch that would keep the compiler from vectors
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, data + at, 8);
    seen |= word;
  }
  for (; at < size; ++at) seen |= static_cast<unsigned char>(data[at]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// The whole file at `path` as text, strictly UTF-8, or None when it is missing, unreadable or
// not UTF-8. The job store writes ASCII (it escapes the rest), which is read straight into the
// text object: a large manifest is copied once, by the read.
inline pybind::object read_text(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pybind::none();
  struct stat info;
  std::optional<std::string> data;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    size_t size = static_cast<size_t>(info.st_size);
    PyObject* ascii = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (!ascii) {
      close(fd);
      throw pybind::error_already_set();
    }
    pybind::object text = pybind::reinterpret_steal<pybind::object>(ascii);
    char* bytes = static_cast<char*>(PyUnicode_DATA(ascii));
    size_t length = 0;
    bool failed = false;
    while (length < size) {
      ssize_t n = read(fd, bytes + length, size - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      length += static_cast<size_t>(n);
    }
    char probe;
    ssize_t more = failed || length < size ? 0 : read(fd, &probe, 1);
    if (failed || more < 0) {
      close(fd);
      return pybind::none();
    }
    if (length == size && more == 0 && all_ascii(bytes, size)) {
      close(fd);
      return text;
    }
    // Not ASCII, or changed while it was read: read again, as any file.
    if (lseek(fd, 0, SEEK_SET) == 0) data = read_open_file(fd);
  } else {
    data = read_open_file(fd);
  }
  close(fd);
  if (!data) return pybind::none();
  // Decoding is strict: a file that is not UTF-8 is no document, as for the job store.
  PyObject* decoded = PyUnicode_DecodeUTF8(data->data(), static_cast<Py_ssize_t>(data->size()), "strict");
  if (!decoded) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw pybind::error_already_set();
    PyErr_Clear();
    return pybind::none();
  }
  return pybind::reinterpret_steal<pybind::object>(decoded);
}

// The JSON document stored at `path` as Python objects, or None when the file is missing,
// unreadable, not UTF-8, not JSON or nested deeper than the job store reads.
inline pybind::object load_json(const std::string& path) {
  pybind::object text = read_text(path);
  if (text.is_none()) return text;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) throw pybind::error_already_set();
  if (!nesting_within_limit(std::string_view(utf8, static_cast<size_t>(size)))) return pybind::none();
  try {
    return pybind::module_::import("json").attr("loads")(text);
  } catch (pybind::error_already_set& e) {
    // Python's own reader may give up a little below our limit, when the stack is already deep.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    return pybind::none();
  }
}

// The value that the zones' A records for "@", "www" and "mail" give most often, the first
// seen on a tie; "" when there is none.
inline pybind::object zone_ip_guess(pybind::handle zones) {
  const ManifestKeys& k = keys();
  auto equal = [](pybind::handle value, const Key& text) {
    int result = PyObject_RichCompareBool(value.ptr(), text.ptr(), Py_EQ);
    if (result < 0) throw pybind::error_already_set();
    return result == 1;
  };
  pybind::dict tally;
  if (!zones.is_none())
    for (auto zone : zones)
      for (auto record : item(zone, k.records)) {
        if (!equal(item(record, k.type), k.a_record)) continue;
        pybind::object name = item(record, k.name);
        if (!equal(name, k.apex) && !equal(name, k.www) && !equal(name, k.mail)) continue;
        pybind::object value = item(record, k.value);
        PyObject* seen = PyDict_GetItemWithError(tally.ptr(), value.ptr());
        if (!seen && PyErr_Occurred()) throw pybind::error_already_set();
        pybind::object more = pybind::reinterpret_steal<pybind::object>(
            PyLong_FromLongLong(seen ? PyLong_AsLongLong(seen) + 1 : 1));
        if (!more || PyDict_SetItem(tally.ptr(), value.ptr(), more.ptr()) != 0) throw pybind::error_already_set();
      }
  pybind::object best = pybind::str("");
  long long count = 0;
  PyObject *value, *seen;
  Py_ssize_t at = 0;
  while (PyDict_Next(tally.ptr(), &at, &value, &seen))
    if (PyLong_AsLongLong(seen) > count) {
      best = pybind::reinterpret_borrow<pybind::object>(value);
      count = PyLong_AsLongLong(seen);
    }
  return best;
}

}  // namespace hx::api::py
