/*
 * Reads and writes the state of a simulated driver as text, one setting or volume per line.
 * drv_state_parse starts from the defaults and lets parse_line apply each line, stopping at the
 * first it cannot accept; drv_state_format writes the same keys back, in an order the parser
 * accepts. A volume's progress is derived from its decrypted byte count through drv_progress, so
 * the two agree after parsing. drv_digest computes the salted digest of a secret.
 */
#include "tests/firmware/drv_state.h"
#include "tests/firmware/fw_support.h"

// Sizes up to 1 PiB keep decrypted * 10000 within 64 bits.
#define DRV_MAX_VOLUME_SIZE (1ULL << 50)

// Everything not set here is zero, including the counts, the salt length and the other flags, so a
// state text needs to name only what differs.
void drv_state_defaults(drv_state *state)
{
  SetMem(state, sizeof(*state), 0);
  state->revision = VYR_DRV_PROTOCOL_REVISION;
  state->install_protocol = TRUE;
}

// Accepts exactly 0 or 1 and leaves *flag alone on any other word.
static BOOLEAN parse_flag(const CHAR8 *word, BOOLEAN *flag)
{
  if (fw_words_equal(word, "0")) {
    *flag = FALSE;
    return TRUE;
  }
  if (fw_words_equal(word, "1")) {
    *flag = TRUE;
    return TRUE;
  }
  return FALSE;
}

static BOOLEAN parse_u32(const CHAR8 *word, UINT32 *value)
{
  UINT64 number = 0;
  // Parsed as 64 bits first, so 4294967296 is refused where a plain cast would turn it into 0.
  if (!fw_parse_number(word, &number) || number > MAX_UINT32) {
    return FALSE;
  }
  *value = (UINT32)number;
  return TRUE;
}

// Zero bytes stand for no digest, the case add_digest writes as a dash. Otherwise the full SHA-256
// length is required, and a shorter value fails the line.
static BOOLEAN parse_digest(const CHAR8 *word, UINT8 *digest, BOOLEAN *present)
{
  UINTN length = 0;
  if (!fw_parse_hex(word, digest, SHA256_DIGEST_SIZE, &length)) {
    return FALSE;
  }
  if (length == 0) {
    *present = FALSE;
    return TRUE;
  }
  *present = TRUE;
  return length == SHA256_DIGEST_SIZE;
}

// "name=value": splits the word and checks the name.
static BOOLEAN field(CHAR8 *word, const CHAR8 *name, CHAR8 **value)
{
  UINTN length = AsciiStrLen(name);
  // The prefix is compared first, so word[length] is still inside the string or its terminator.
  // The equals sign keeps a longer name with the same beginning from matching. *value points into
  // the word, not to a copy.
  if (AsciiStrnCmp(word, name, length) != 0 || word[length] != '=') {
    return FALSE;
  }
  *value = word + length + 1;
  return TRUE;
}

// Fields may come in any order. A known name with a bad value matches no branch and ends in the
// final else, so it is refused just like an unknown name.
static BOOLEAN parse_volume(CHAR8 *cursor, drv_volume *volume)
{
  SetMem(volume, sizeof(*volume), 0);
  BOOLEAN have_id = FALSE, have_size = FALSE, have_decrypted = FALSE;
  UINT32 progress = 0;
  CHAR8 *word = nullptr;
  while (fw_next_word(&cursor, &word)) {
    CHAR8 *value = nullptr;
    UINT64 number = 0;
    BOOLEAN flag = FALSE;
    UINTN length = 0;
    if (field(word, "letter", &value)) {
      // A dash stands for no drive letter; any other single character is stored as it is.
      if (fw_words_equal(value, "-")) {
        volume->record.letter = 0;
      } else if (AsciiStrLen(value) == 1) {
        volume->record.letter = (UINT8)value[0];
      } else {
        return FALSE;
      }
    } else if (field(word, "system", &value) && parse_flag(value, &flag)) {
      volume->record.system = flag;
    } else if (field(word, "found", &value) && parse_flag(value, &flag)) {
      volume->record.found = flag;
    } else if (field(word, "algorithm", &value) && fw_parse_number(value, &number) &&
               number <= MAX_UINT8) {
      volume->record.algorithm = (UINT8)number;
    } else if (field(word, "progress", &value) && parse_u32(value, &progress) &&
               progress <= 10000) {
    } else if (field(word, "decrypted", &value) && fw_parse_number(value, &volume->decrypted)) {
      have_decrypted = TRUE;
    } else if (field(word, "volume_id", &value) &&
               fw_parse_hex(value, volume->record.volume_id, VYR_VOLUME_ID_SIZE, &length) &&
               length == VYR_VOLUME_ID_SIZE) {
      have_id = TRUE;
    } else if (field(word, "offset", &value) && fw_parse_number(value, &number)) {
      volume->record.offset = number;
    } else if (field(word, "size", &value) && fw_parse_number(value, &number) &&
               number <= DRV_MAX_VOLUME_SIZE) {
      volume->record.size = number;
      have_size = TRUE;
    } else {
      return FALSE;
    }
  }
  // The id and the size must be given; the other fields stay zero when left out.
  if (!have_id || !have_size) {
    return FALSE;
  }
  // Without a byte count, the progress tells how far decryption has come.
  if (!have_decrypted) {
    // Done after the loop because size may follow progress on the line. A size of 1000 with
    // progress 2500 gives 250 bytes. At the largest size the product is about 1.13e19, below the
    // 64-bit limit of about 1.84e19.
    volume->decrypted = DivU64x32(MultU64x32(volume->record.size, progress), 10000);
  }
  if (volume->decrypted > volume->record.size) {
    return FALSE;
  }
  // The progress read from the text is replaced by one computed from whole bytes: size 3 with
  // progress 5000 gives 1 byte, which is stored as 3333.
  volume->record.progress = drv_progress(volume);
  return TRUE;
}

static BOOLEAN parse_line(CHAR8 *cursor, drv_state *state)
{
  CHAR8 *key = nullptr, *value = nullptr;
  if (!fw_next_word(&cursor, &key)) {
    return TRUE;  // blank or comment
  }
  // Handled before the value is read, since a volume takes the whole rest of the line as its
  // fields.
  if (fw_words_equal(key, "volume")) {
    if (state->volume_count == DRV_MAX_VOLUMES) {
      return FALSE;
    }
    // The slot is counted before it is parsed. A bad volume line fails the entire parse, so a
    // half-filled slot is not used on success.
    return parse_volume(cursor, &state->volumes[state->volume_count++]);
  }
  if (!fw_next_word(&cursor, &value)) {
    return FALSE;
  }
  if (fw_words_equal(key, "fail")) {
    // The >= leaves room for the terminator that AsciiStrCpyS has to store.
    if (state->fail_count == DRV_MAX_FAILS || AsciiStrLen(value) >= DRV_OP_NAME_MAX) {
      return FALSE;
    }
    drv_fail *fail = &state->fails[state->fail_count++];
    AsciiStrCpyS(fail->operation, DRV_OP_NAME_MAX, value);
    CHAR8 *word = nullptr;
    UINT32 status = 0;
    // EFI error codes carry MAX_BIT, so a success or warning code cannot be entered as a failure.
    if (!fw_next_word(&cursor, &word) || !parse_u32(word, &status) || (status & MAX_BIT) == 0) {
      return FALSE;
    }
    fail->status = (EFI_STATUS)status;
    fail->after = 0;
    // The count is optional: the line may end after the status, which leaves it at 0, or go on
    // with the word after and a number.
    if (fw_next_word(&cursor, &word)) {
      if (!fw_words_equal(word, "after") || !fw_next_word(&cursor, &word) ||
          !parse_u32(word, &fail->after)) {
        return FALSE;
      }
    }
  } else if (fw_words_equal(key, "object_id")) {
    if (AsciiStrLen(value) > VYR_OBJECT_ID_SIZE) {
      return FALSE;
    }
    AsciiStrCpyS(state->object_id, sizeof(state->object_id), value);
  } else if (fw_words_equal(key, "salt")) {
    // An empty salt is refused; having none is expressed by leaving the line out, as
    // drv_state_format does.
    if (!fw_parse_hex(value, state->salt, DRV_SALT_MAX, &state->salt_len) || state->salt_len == 0) {
      return FALSE;
    }
  } else if (fw_words_equal(key, "password_digest")) {
    if (!parse_digest(value, state->password_digest, &state->has_password)) {
      return FALSE;
    }
  } else if (fw_words_equal(key, "recovery_code_digest")) {
    if (!parse_digest(value, state->recovery_code_digest, &state->has_recovery)) {
      return FALSE;
    }
  } else if (fw_words_equal(key, "recovery_password_digest")) {
    BOOLEAN present = FALSE;
    // Both recovery digests must be present or both absent. has_recovery comes from the
    // recovery_code_digest line, so that line has to stand before this one.
    if (!parse_digest(value, state->recovery_password_digest, &present) ||
        present != state->has_recovery) {
      return FALSE;
    }
  } else {
    // The remaining keys differ only in where the value goes. Exactly one of the two pointers is
    // set, since an unknown key returns, and it also picks the parser below.
    BOOLEAN *flag = nullptr;
    UINT32 *number = nullptr;
    if (fw_words_equal(key, "password_exist")) {
      flag = &state->password_exist;
    } else if (fw_words_equal(key, "password_required")) {
      flag = &state->password_required;
    } else if (fw_words_equal(key, "change_password_required")) {
      flag = &state->change_password_required;
    } else if (fw_words_equal(key, "hibernation")) {
      flag = &state->hibernation;
    } else if (fw_words_equal(key, "install_protocol")) {
      flag = &state->install_protocol;
    } else if (fw_words_equal(key, "bench")) {
      flag = &state->bench;
    } else if (fw_words_equal(key, "revision")) {
      number = &state->revision;
    } else if (fw_words_equal(key, "decrypt_delay_ms")) {
      number = &state->decrypt_delay_ms;
    } else if (fw_words_equal(key, "notify_os_boot_count")) {
      number = &state->notify_count;
    } else {
      return FALSE;
    }
    if (flag != nullptr ? !parse_flag(value, flag) : !parse_u32(value, number)) {
      return FALSE;
    }
  }
  CHAR8 *extra = nullptr;
  // A word left over after the expected ones makes the line invalid.
  return !fw_next_word(&cursor, &extra);
}

// *bad_line is written only on failure, and *state then holds the lines applied so far.
EFI_STATUS drv_state_parse(CHAR8 *text, drv_state *state, UINTN *bad_line)
{
  drv_state_defaults(state);
  CHAR8 *cursor = text, *line = nullptr;
  for (UINTN number = 1; fw_next_line(&cursor, &line); number++) {
    if (!parse_line(line, state)) {
      *bad_line = number;
      return EFI_VOLUME_CORRUPTED;
    }
  }
  // A digest without the salt it was made with cannot be checked.
  if ((state->has_password || state->has_recovery) && state->salt_len == 0) {
    *bad_line = 0;
    // Lines are numbered from 1, so 0 says that the text as a whole is at fault. The test waits
    // until the end because the salt may come after the digests.
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

static void add_line(fw_text *text, const CHAR8 *key, UINT64 value)
{
  fw_text_add(text, key);
  fw_text_add(text, " ");
  fw_text_add_number(text, value);
  fw_text_add(text, "\n");
}

static void add_digest(fw_text *text, const CHAR8 *key, BOOLEAN present, const UINT8 *digest)
{
  fw_text_add(text, key);
  fw_text_add(text, " ");
  if (present) {
    fw_text_add_hex(text, digest, SHA256_DIGEST_SIZE);
  } else {
    fw_text_add(text, "-");
  }
  fw_text_add(text, "\n");
}

void drv_state_format(const drv_state *state, fw_text *text)
{
  fw_text_add(text, "# vyrdrv simulator state\n");
  add_line(text, "password_exist", state->password_exist);
  add_line(text, "password_required", state->password_required);
  add_line(text, "change_password_required", state->change_password_required);
  add_line(text, "hibernation", state->hibernation);
  if (state->salt_len > 0) {
    fw_text_add(text, "salt ");
    fw_text_add_hex(text, state->salt, state->salt_len);
    fw_text_add(text, "\n");
  }
  add_digest(text, "password_digest", state->has_password, state->password_digest);
  // A key without a value would be refused by parse_line, so an empty id gets no line.
  if (state->object_id[0] != 0) {
    fw_text_add(text, "object_id ");
    fw_text_add(text, state->object_id);
    fw_text_add(text, "\n");
  }
  add_digest(text, "recovery_code_digest", state->has_recovery, state->recovery_code_digest);
  add_digest(text, "recovery_password_digest", state->has_recovery,
             state->recovery_password_digest);
  for (UINT32 i = 0; i < state->volume_count; i++) {
    const drv_volume *volume = &state->volumes[i];
    const RESCUE_VOLUME *record = &volume->record;
    // The single letter needs a terminator before it can be added as text.
    CHAR8 letter[2] = {(CHAR8)record->letter, 0};
    fw_text_add(text, "volume letter=");
    fw_text_add(text, record->letter != 0 ? letter : "-");
    fw_text_add(text, " system=");
    fw_text_add_number(text, record->system);
    fw_text_add(text, " found=");
    fw_text_add_number(text, record->found);
    fw_text_add(text, " algorithm=");
    fw_text_add_number(text, record->algorithm);
    fw_text_add(text, " progress=");
    fw_text_add_number(text, record->progress);
    // Written beside the progress because the byte count wins when read back, so the rounding of
    // the percentage does not change the volume.
    fw_text_add(text, " decrypted=");
    fw_text_add_number(text, volume->decrypted);
    fw_text_add(text, " volume_id=");
    fw_text_add_hex(text, record->volume_id, VYR_VOLUME_ID_SIZE);
    fw_text_add(text, " offset=");
    fw_text_add_number(text, record->offset);
    fw_text_add(text, " size=");
    fw_text_add_number(text, record->size);
    fw_text_add(text, "\n");
  }
  add_line(text, "notify_os_boot_count", state->notify_count);
  add_line(text, "revision", state->revision);
  add_line(text, "install_protocol", state->install_protocol);
  add_line(text, "decrypt_delay_ms", state->decrypt_delay_ms);
  if (state->bench) {
    add_line(text, "bench", state->bench);
  }
  for (UINT32 i = 0; i < state->fail_count; i++) {
    // The fixed text, eight hex digits, ten decimal digits and the newline take 34 characters.
    // DRV_OP_NAME_MAX already counts the terminator, so 40 more is enough.
    CHAR8 line[DRV_OP_NAME_MAX + 40];
    AsciiSPrint(line, sizeof(line), "fail %a 0x%x after %u\n", state->fails[i].operation,
                (UINT32)state->fails[i].status, state->fails[i].after);
    fw_text_add(text, line);
  }
}

// Hashes the salt followed by the secret; swapping the two would no longer match stored digests.
// Exactly length bytes are taken, so a terminator is not included unless the caller counts it.
void drv_digest(const drv_state *state, const CHAR8 *secret, UINTN length,
                UINT8 digest[SHA256_DIGEST_SIZE])
{
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, state->salt, state->salt_len);
  sha256_update(&ctx, secret, length);
  sha256_final(&ctx, digest);
}

UINT32 drv_progress(const drv_volume *volume)
{
  // An empty volume counts as complete, which also keeps zero out of the division below.
  if (volume->record.size == 0 || volume->decrypted >= volume->record.size) {
    return 10000;
  }
  // Multiplying first keeps the fraction: 1 byte of 3 gives 3333. Rounding down means 10000
  // appears only when every byte is done; 1048575 of 1048576 still gives 9999.
  return (UINT32)DivU64x64Remainder(MultU64x32(volume->decrypted, 10000), volume->record.size,
                                    nullptr);
}
