// The program-wide state as at image load: every global zero, as the
// loaded image's data starts.
#pragma once

#include "preboot/program_state.h"
#include "preboot/windows_loader.h"

inline void fresh_program_state()
{
  image_handle = nullptr;
  own_image = nullptr;
  own_root = nullptr;
  esp_root = nullptr;
  esp_device = nullptr;
  rescue_root = nullptr;
  ZeroMem(cached_password, sizeof(cached_password));
  cached_password_len = 0;
  password_attempts = 0;
  ZeroMem(recovery_code, sizeof(recovery_code));
  recovery_code_len = 0;
  own_device_path = nullptr;
  windows_loader_moved = FALSE;
}
