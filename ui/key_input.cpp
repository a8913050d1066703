/*
 * Waits for keys on the extended input protocol's event, but takes the stroke itself from the
 * plain ConIn protocol. A read can block, check once, or poll against the real-time clock until a
 * limit. Failures to find the protocol or read the clock go back to the caller.
 */
#include "ui/key_input.h"

#include "ui/epoch_time.h"

// Looked up on every call: the console may be replaced under us.
static EFI_STATUS get_text_input_ex(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL **text_in_ex)
{
  return gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid,
                             reinterpret_cast<VOID **>(text_in_ex));
}

EFI_STATUS read_key(EFI_INPUT_KEY *key)
{
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *text_in_ex;
  EFI_STATUS status = get_text_input_ex(&text_in_ex);
  if (EFI_ERROR(status)) {
    return status;
  }
  for (;;) {
    UINTN index;
    status = gBS->WaitForEvent(1, &text_in_ex->WaitForKeyEx, &index);
    if (EFI_ERROR(status)) {
      return status;
    }
    // The event can fire for a key that another reader took first.
    status = gST->ConIn->ReadKeyStroke(gST->ConIn, key);
    // EFI_NOT_READY means the key is already gone, so wait again; any other result ends the loop,
    // with warnings turned into EFI_SUCCESS.
    if (status != EFI_NOT_READY) {
      return EFI_ERROR(status) ? status : EFI_SUCCESS;
    }
  }
}

EFI_STATUS poll_key(EFI_INPUT_KEY *key)
{
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *text_in_ex;
  EFI_STATUS status = get_text_input_ex(&text_in_ex);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Does not block: with no key pending this gives EFI_NOT_READY, which the caller receives.
  status = gBS->CheckEvent(text_in_ex->WaitForKeyEx);
  if (EFI_ERROR(status)) {
    return status;
  }
  status = gST->ConIn->ReadKeyStroke(gST->ConIn, key);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

EFI_STATUS wait_any_key()
{
  AsciiPrint("Press any key to continue..\n");
  EFI_INPUT_KEY key;
  return read_key(&key);
}

EFI_STATUS wait_seconds_or_key(INT32 seconds, EFI_INPUT_KEY *key)
{
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *text_in_ex;
  EFI_STATUS status = get_text_input_ex(&text_in_ex);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT64 start;
  status = get_epoch_time(&start);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Sign extension turns -1 into the largest UINT64, in effect no time limit.
  const UINT64 limit = static_cast<UINT64>(static_cast<INT64>(seconds));
  for (;;) {
    UINT64 now;
    status = get_epoch_time(&now);
    if (EFI_ERROR(status)) {
      return status;
    }
    // Key first, so a key already waiting or arriving in the last pass counts.
    if (!EFI_ERROR(gBS->CheckEvent(text_in_ex->WaitForKeyEx)) &&
        !EFI_ERROR(gST->ConIn->ReadKeyStroke(gST->ConIn, key))) {
      return EFI_SUCCESS;
    }
    // Whole seconds are compared: from 100 with a limit of 5, the wait ends once the clock reads
    // 105, possibly after little more than four seconds. A limit of 0 still checks for a key once.
    if (now - start >= limit) {
      return EFI_TIMEOUT;
    }
  }
}
