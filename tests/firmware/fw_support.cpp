/*
 * Opens volumes, moves whole files between them and pool memory, and takes control text apart or
 * builds it up. On the way in, the terminated buffer from fw_read_file is cut up in place by
 * fw_next_line and fw_next_word, so lines and words point into it and must not outlive it. The
 * parse functions then turn a word into a value and answer FALSE for bad input. On the way out,
 * text gathers in a fw_text, which needs fw_text_init before its first use. The caller closes the
 * roots and frees the buffers it is handed.
 */
#include "tests/firmware/fw_support.h"

// Goes from the image to the device it was loaded from, and from there to that device's file
// system. The caller may pass a null device; otherwise it is set once the volume has opened.
EFI_STATUS fw_open_image_volume(EFI_HANDLE image, EFI_FILE_PROTOCOL **root, EFI_HANDLE *device)
{
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(image, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&loaded));
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  status = gBS->HandleProtocol(loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                               reinterpret_cast<VOID **>(&fs));
  if (EFI_ERROR(status)) {
    return status;
  }
  status = fs->OpenVolume(fs, root);
  if (!EFI_ERROR(status) && device != nullptr) {
    *device = loaded->DeviceHandle;
  }
  return status;
}

// A volume that cannot be opened or lacks the marker file is passed over, so one unreadable disk
// does not end the search. The root of a rejected volume is closed at once, while the matching one
// stays open for the caller.
EFI_STATUS fw_open_esp_volume(EFI_FILE_PROTOCOL **root, EFI_HANDLE *device)
{
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid,
                                              nullptr, &count, &handles);
  if (EFI_ERROR(status)) {
    return status;
  }
  // From here the status tells whether a volume matched; it stays EFI_NOT_FOUND when the loop runs
  // out.
  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; i++) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    EFI_FILE_PROTOCOL *candidate = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(handles[i], &gEfiSimpleFileSystemProtocolGuid,
                                      reinterpret_cast<VOID **>(&fs))) ||
        EFI_ERROR(fs->OpenVolume(fs, &candidate))) {
      continue;
    }
    EFI_FILE_PROTOCOL *marker = nullptr;
    if (EFI_ERROR(candidate->Open(candidate, &marker,
                                  const_cast<CHAR16 *>(STR16("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")),
                                  EFI_FILE_MODE_READ, 0))) {
      candidate->Close(candidate);
      continue;
    }
    marker->Close(marker);
    *root = candidate;
    if (device != nullptr) {
      *device = handles[i];
    }
    status = EFI_SUCCESS;
    break;
  }
  FreePool(handles);
  return status;
}

// Sets data and size on success alone; every failure after the open comes down to one place that
// releases what was taken.
EFI_STATUS fw_read_file(EFI_FILE_PROTOCOL *root, const CHAR16 *path, CHAR8 **data, UINTN *size)
{
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = root->Open(root, &file, const_cast<CHAR16 *>(path), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_FILE_INFO *info = nullptr;
  // The record ends in a file name of varying length, so a first call without a buffer asks how
  // much room it needs.
  UINTN info_size = 0;
  status = file->GetInfo(file, &gEfiFileInfoGuid, &info_size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) {
    info = static_cast<EFI_FILE_INFO *>(AllocatePool(info_size));
    status = info == nullptr ? EFI_OUT_OF_RESOURCES
                             : file->GetInfo(file, &gEfiFileInfoGuid, &info_size, info);
  } else if (!EFI_ERROR(status)) {
    status = EFI_DEVICE_ERROR;  // no record of a size is no answer
  }
  CHAR8 *buffer = nullptr;
  UINTN length = 0;
  if (!EFI_ERROR(status)) {
    // Control files are small; a size past 16 MiB is a damaged volume, not a file to load.
    if (info->FileSize > SIZE_16MB) {
      status = EFI_BAD_BUFFER_SIZE;
    } else {
      length = (UINTN)info->FileSize;
      // The size limit above also keeps the cast to UINTN and the extra terminator byte from
      // overflowing. An empty file gives a one-byte buffer.
      buffer = static_cast<CHAR8 *>(AllocatePool(length + 1));
      status = buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    }
  }
  if (!EFI_ERROR(status)) {
    UINTN read = length;
    status = file->Read(file, &read, buffer);
    // A short read is a failure, since the caller would otherwise parse bytes that were never
    // filled in.
    if (!EFI_ERROR(status) && read != length) {
      status = EFI_END_OF_FILE;
    }
  }
  if (info != nullptr) {
    FreePool(info);
  }
  file->Close(file);
  if (EFI_ERROR(status)) {
    if (buffer != nullptr) {
      FreePool(buffer);
    }
    return status;
  }
  buffer[length] = 0;
  *data = buffer;
  *size = length;
  return EFI_SUCCESS;
}

EFI_STATUS fw_write_file(EFI_FILE_PROTOCOL *root, const CHAR16 *path, const VOID *data,
                         UINTN size)
{
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = root->Open(root, &file, const_cast<CHAR16 *>(path),
                                 EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                 0);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINTN written = size;
  status = file->Write(file, &written, const_cast<VOID *>(data));
  if (!EFI_ERROR(status) && written != size) {
    status = EFI_VOLUME_FULL;
  }
  // The old contents may be longer than the new: cut the file at the new end.
  if (!EFI_ERROR(status)) {
    // Write does not shorten a file: 60 bytes written over an old 100 leave its size at 100 until
    // SetInfo sets it to 60.
    UINTN info_size = 0;
    EFI_FILE_INFO *info = nullptr;
    status = file->GetInfo(file, &gEfiFileInfoGuid, &info_size, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) {
      info = static_cast<EFI_FILE_INFO *>(AllocatePool(info_size));
      status = info == nullptr ? EFI_OUT_OF_RESOURCES
                               : file->GetInfo(file, &gEfiFileInfoGuid, &info_size, info);
    } else if (!EFI_ERROR(status)) {
      status = EFI_DEVICE_ERROR;
    }
    if (!EFI_ERROR(status) && info->FileSize != size) {
      info->FileSize = size;
      status = file->SetInfo(file, &gEfiFileInfoGuid, info_size, info);
    }
    if (info != nullptr) {
      FreePool(info);
    }
  }
  // The file is flushed and closed even after a failure, and the first error is the one reported.
  EFI_STATUS flushed = file->Flush(file);
  file->Close(file);
  return EFI_ERROR(status) ? status : flushed;
}

// Ends the line with a NUL written over its newline. A blank line comes back as an empty string
// with TRUE, so a caller that counts lines stays in step, and a final newline adds no extra line.
BOOLEAN fw_next_line(CHAR8 **cursor, CHAR8 **line)
{
  CHAR8 *p = *cursor;
  if (*p == 0) {
    return FALSE;
  }
  *line = p;
  while (*p != 0 && *p != '\n') {
    p++;
  }
  if (*p == '\n') {
    *p++ = 0;
  }
  // Tolerate CR LF line ends.
  CHAR8 *end = *line + AsciiStrLen(*line);
  if (end > *line && end[-1] == '\r') {
    end[-1] = 0;
  }
  *cursor = p;
  return TRUE;
}

// A # where a word would start ends the line as a comment, but inside a word it is an ordinary
// character: "a#b" is one word. The blank after a word is overwritten with its terminator.
BOOLEAN fw_next_word(CHAR8 **cursor, CHAR8 **word)
{
  CHAR8 *p = *cursor;
  while (*p == ' ' || *p == '\t') {
    p++;
  }
  if (*p == 0 || *p == '#') {
    *cursor = p;
    return FALSE;
  }
  *word = p;
  while (*p != 0 && *p != ' ' && *p != '\t') {
    p++;
  }
  if (*p != 0) {
    *p++ = 0;
  }
  *cursor = p;
  return TRUE;
}

BOOLEAN fw_words_equal(const CHAR8 *a, const CHAR8 *b)
{
  return AsciiStrCmp(a, b) == 0;
}

static INTN hex_digit(CHAR8 c)
{
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

BOOLEAN fw_parse_number(const CHAR8 *word, UINT64 *value)
{
  UINT64 result = 0;
  if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word += 2;
    // Sixteen digits fill 64 bits exactly, so the length check is all the overflow protection the
    // hexadecimal branch needs.
    if (*word == 0 || AsciiStrLen(word) > 16) {
      return FALSE;
    }
    for (; *word != 0; word++) {
      INTN digit = hex_digit(*word);
      if (digit < 0) {
        return FALSE;
      }
      result = LShiftU64(result, 4) | (UINT64)digit;
    }
  } else {
    if (*word == 0) {
      return FALSE;
    }
    for (; *word != 0; word++) {
      if (*word < '0' || *word > '9') {
        return FALSE;
      }
      // With result 1844674407370955161, digit 5 gives the largest 64-bit value and passes; for
      // digit 6 the quotient drops to 1844674407370955160 and the number is refused.
      UINT64 digit = (UINT64)(*word - '0');
      // result * 10 + digit must stay within 64 bits.
      if (result > DivU64x32(MAX_UINT64 - digit, 10)) {
        return FALSE;
      }
      result = MultU64x32(result, 10) + digit;
    }
  }
  *value = result;
  return TRUE;
}

// "5a17" gives the bytes 0x5a and 0x17. An odd digit count or too many bytes is refused before
// anything is written, but a bad digit further on leaves the buffer partly filled and length
// unset.
BOOLEAN fw_parse_hex(const CHAR8 *word, UINT8 *buffer, UINTN capacity, UINTN *length)
{
  if (fw_words_equal(word, "-")) {
    *length = 0;
    return TRUE;
  }
  UINTN digits = AsciiStrLen(word);
  if (digits % 2 != 0 || digits / 2 > capacity) {
    return FALSE;
  }
  for (UINTN i = 0; i < digits / 2; i++) {
    INTN high = hex_digit(word[2 * i]);
    INTN low = hex_digit(word[2 * i + 1]);
    if (high < 0 || low < 0) {
      return FALSE;
    }
    buffer[i] = (UINT8)(high * 16 + low);
  }
  *length = digits / 2;
  return TRUE;
}

BOOLEAN fw_ascii_path(const CHAR8 *word, CHAR16 *path)
{
  UINTN length = AsciiStrLen(word);
  if (length >= FW_PATH_CHARS) {
    return FALSE;
  }
  for (UINTN i = 0; i <= length; i++) {
    // The step through UINT8 keeps a byte of 0x80 or more from being sign-extended into another
    // character. The loop runs to length inclusive to copy the terminator.
    path[i] = (CHAR16)(UINT8)word[i];
  }
  return TRUE;
}

void fw_text_init(fw_text *text)
{
  text->data = nullptr;
  text->length = 0;
  text->capacity = 0;
  text->failed = FALSE;
}

void fw_text_free(fw_text *text)
{
  if (text->data != nullptr) {
    FreePool(text->data);
  }
  fw_text_init(text);
}

// After a failed growth later appends do nothing, so callers can add many pieces and test failed
// once at the end.
static void text_append(fw_text *text, const CHAR8 *bytes, UINTN count)
{
  if (text->failed) {
    return;
  }
  // One byte stays free for the terminator.
  if (count >= text->capacity - text->length || text->data == nullptr) {
    // Doubling keeps the number of copies low for long texts. The first append of 12 bytes asks
    // for 0 * 2 + 12 + 256 = 268.
    UINTN wanted = text->capacity * 2 + count + 256;
    CHAR8 *grown = static_cast<CHAR8 *>(AllocatePool(wanted));
    if (grown == nullptr) {
      text->failed = TRUE;
      return;
    }
    if (text->data != nullptr) {
      CopyMem(grown, text->data, text->length);
      FreePool(text->data);
    }
    text->data = grown;
    text->capacity = wanted;
  }
  CopyMem(text->data + text->length, bytes, count);
  text->length += count;
  text->data[text->length] = 0;
}

void fw_text_add(fw_text *text, const CHAR8 *ascii)
{
  text_append(text, ascii, AsciiStrLen(ascii));
}

void fw_text_add_number(fw_text *text, UINT64 value)
{
  CHAR8 digits[24];
  AsciiSPrint(digits, sizeof(digits), "%lu", value);
  fw_text_add(text, digits);
}

void fw_text_add_hex(fw_text *text, const UINT8 *bytes, UINTN count)
{
  static const CHAR8 hex[] = "0123456789abcdef";
  for (UINTN i = 0; i < count; i++) {
    CHAR8 pair[2] = {hex[bytes[i] >> 4], hex[bytes[i] & 0xF]};
    text_append(text, pair, 2);
  }
}

// Passing each piece as an argument of %a keeps a percent sign in the text from being read as a
// format. A text of 400 characters goes out as 160, 160 and 80.
void fw_print_long(const CHAR8 *text, UINTN length)
{
  CHAR8 piece[161];
  for (UINTN done = 0; done < length;) {
    UINTN take = length - done;
    if (take > sizeof(piece) - 1) {
      take = sizeof(piece) - 1;
    }
    CopyMem(piece, text + done, take);
    piece[take] = 0;
    AsciiPrint("%a", piece);
    done += take;
  }
}
