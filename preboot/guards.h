// Small scope guards: pool buffers and file handles that cannot be
// forgotten on an early return. release() hands ownership on.
#pragma once

#include "preboot/uefi.h"

template <typename T>
struct pool_ptr {
  T *ptr = nullptr;

  pool_ptr() = default;
  explicit pool_ptr(T *p) : ptr(p) {}
  ~pool_ptr() { reset(); }
  pool_ptr(const pool_ptr &) = delete;
  pool_ptr &operator=(const pool_ptr &) = delete;

  T *get() const { return ptr; }
  T *release()
  {
    T *p = ptr;
    ptr = nullptr;
    return p;
  }
  void reset(T *p = nullptr)
  {
    if (ptr != nullptr) {
      FreePool(ptr);
    }
    ptr = p;
  }
  // For out-parameters of allocating calls; frees what was held.
  T **out()
  {
    reset();
    return &ptr;
  }
  VOID **out_void() { return reinterpret_cast<VOID **>(out()); }
};

struct file_handle {
  EFI_FILE_PROTOCOL *file = nullptr;

  file_handle() = default;
  explicit file_handle(EFI_FILE_PROTOCOL *f) : file(f) {}
  ~file_handle() { reset(); }
  file_handle(const file_handle &) = delete;
  file_handle &operator=(const file_handle &) = delete;

  EFI_FILE_PROTOCOL *get() const { return file; }
  EFI_FILE_PROTOCOL *operator->() const { return file; }
  EFI_FILE_PROTOCOL *release()
  {
    EFI_FILE_PROTOCOL *f = file;
    file = nullptr;
    return f;
  }
  void reset(EFI_FILE_PROTOCOL *f = nullptr)
  {
    if (file != nullptr) {
      file->Close(file);
    }
    file = f;
  }
  EFI_FILE_PROTOCOL **out()
  {
    reset();
    return &file;
  }
};

// An image LoadImage loaded, unloaded unless release() hands it on: to
// StartImage, after which the firmware unloads what it started.
struct image_guard {
  EFI_HANDLE handle = nullptr;

  image_guard() = default;
  ~image_guard() { reset(); }
  image_guard(const image_guard &) = delete;
  image_guard &operator=(const image_guard &) = delete;

  EFI_HANDLE get() const { return handle; }
  EFI_HANDLE release()
  {
    EFI_HANDLE h = handle;
    handle = nullptr;
    return h;
  }
  void reset(EFI_HANDLE h = nullptr)
  {
    if (handle != nullptr) {
      gBS->UnloadImage(handle);
    }
    handle = h;
  }
  // LoadImage into the guard. A security violation leaves the image
  // loaded too, with its handle, which is then unloaded with the guard.
  EFI_STATUS load(EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *source, UINTN size)
  {
    reset();
    EFI_HANDLE loaded = nullptr;
    const EFI_STATUS status = gBS->LoadImage(FALSE, parent, path, source, size, &loaded);
    if (status == EFI_SUCCESS || status == EFI_SECURITY_VIOLATION) {
      handle = loaded;
    }
    return status;
  }
};
