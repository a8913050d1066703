// Driver simulator: serves VYR_DRV_PROTOCOL from a state file, so that the
// application can be run under real firmware without the product's driver.
// Every call reads \EFI\Tarvex\Boot\vyr.cfg from the volume the driver was
// loaded from, and every change is written back before the call returns:
// a configuration restored or removed by the application is what it sees next.
#include "tests/firmware/drv_state.h"
#include "tests/firmware/fw_support.h"

// Entry points in the protocol table share one in-memory state. A call normally goes through
// begin, which counts it, flushes unsaved bench steps, reloads the state and applies any failure
// the state asks for; the handler then answers from that state, and handlers that change it finish
// with save_state. Password and recovery checks compare digests, while the rescue calls work on a
// volume list and on a remembered choice of volume. The entry function must open the volume and
// load the state before it installs the protocol, because the handlers depend on both.
#define STATE_PATH STR16("\\EFI\\Tarvex\\Boot\\vyr.cfg")

// These values index both operation_names and call_counts, so a new operation needs its name at
// the same position in the table below. OP_COUNT stays last because it sizes both arrays.
enum drv_operation {
  OP_IS_PASSWORD_REQUIRED,
  OP_IS_PASSWORD_EXIST,
  OP_IS_CHANGE_PASSWORD_REQUIRED,
  OP_CHECK_PASSWORD,
  OP_CHANGE_PASSWORD,
  OP_GET_OBJECT_ID,
  OP_CHECK_RECOVERY_CODE,
  OP_RESET_PASSWORD,
  OP_NOTIFY_OS_BOOT,
  OP_RESCUE_IS_HIBERNATION,
  OP_RESCUE_VOLUME_GET_LIST,
  OP_RESCUE_VOLUME_SET,
  OP_RESCUE_VOLUME_DECRYPT_NEXT_MB,
  OP_RESCUE_VOLUME_REMOVE,
  OP_COUNT
};

// Failure rules in the state are matched against these strings, so changing one stops existing
// rules for that operation from firing.
static const CHAR8 *const operation_names[OP_COUNT] = {
  "is_password_required", "is_password_exist", "is_change_password_required",
  "check_password", "change_password", "get_object_id", "check_recovery_code",
  "reset_password", "notify_os_boot", "rescue_is_hibernation", "rescue_volume_get_list",
  "rescue_volume_set", "rescue_volume_decrypt_next_mb", "rescue_volume_remove",
};

// Resident state: the volume, the calls made so far (for "fail ... after N")
// and the volume that rescue_volume_set chose. The rest lives in the file.
static EFI_FILE_PROTOCOL *state_root;
// Counted since the driver was loaded and not written to the state file, so "after N" starts again
// from zero at each load.
static UINT32 call_counts[OP_COUNT];
// load_state replaces the contents, so a pointer into the volume list should not be kept from one
// protocol call to the next.
static drv_state state;
static BOOLEAN volume_chosen;
static UINT8 chosen_id[VYR_VOLUME_ID_SIZE];
static UINT64 chosen_offset;

// Bench mode (bench 1 in vyr.cfg): steps made since vyr.cfg was written,
// the time stamp of the first step of the volume's run, and the time
// stamp counter's rate, measured at the start.
static BOOLEAN steps_unsaved;
// Zero means that the next bench step is the first of a run and must record its time stamp.
static UINT32 bench_steps;
static UINT64 bench_first_tsc;
static UINT64 tsc_per_ms;

// The time stamp counter: the TSC on x86, the generic timer's virtual count
// on AArch64, which has no TSC.
static UINT64 read_time_stamp()
{
#if defined(MDE_CPU_AARCH64)
  UINT64 count;
  // The isb barrier makes earlier instructions complete before the counter is read; without it the
  // processor could sample the count too early.
  __asm__ volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(count) : : "memory");
  return count;
#else
  return AsmReadTsc();
#endif
}

// Each state written also goes to an NVRAM variable first, which a power
// cut does not tear the way it can tear vyr.cfg, rewritten in place: a
// state file that cannot be read or parsed after a cut is taken from it.
#define STATE_VARIABLE STR16("VyrdrvSimulatorState")
static EFI_GUID state_variable_guid = {
    0x6c1b2a4e, 0x90d3, 0x4f57, {0x8e, 0x21, 0x5a, 0x77, 0x0c, 0x3d, 0x91, 0xb4}};

// Sizes the variable first, then reads and parses it into the shared state. Success means that the
// state was replaced by the saved copy; callers treat any error as having no usable backup.
static EFI_STATUS state_from_nvram()
{
  UINTN size = 0;
  EFI_STATUS status = gRT->GetVariable(const_cast<CHAR16 *>(STATE_VARIABLE),
                                       &state_variable_guid, nullptr, &size, nullptr);
  // With a size of zero, an existing variable that holds data answers EFI_BUFFER_TOO_SMALL and
  // stores the needed size. Any other answer means there is nothing to restore.
  if (status != EFI_BUFFER_TOO_SMALL) {
    return EFI_NOT_FOUND;
  }
  // The extra zeroed byte terminates the text, since the parser is given no length.
  CHAR8 *text = static_cast<CHAR8 *>(AllocateZeroPool(size + 1));
  if (text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  status = gRT->GetVariable(const_cast<CHAR16 *>(STATE_VARIABLE), &state_variable_guid, nullptr,
                            &size, text);
  UINTN bad_line = 0;
  if (!EFI_ERROR(status)) {
    status = drv_state_parse(text, &state, &bad_line);
  }
  FreePool(text);
  return status;
}

// Fills the shared state from the file. A missing file counts as a fresh start with defaults and
// does not consult the NVRAM copy, so deleting the file really resets the simulator. A read or
// parse error tries that copy before it is reported.
static EFI_STATUS load_state()
{
  CHAR8 *text = nullptr;
  UINTN size = 0;
  EFI_STATUS status = fw_read_file(state_root, STATE_PATH, &text, &size);
  if (status == EFI_NOT_FOUND) {
    drv_state_defaults(&state);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    if (!EFI_ERROR(state_from_nvram())) {
      return EFI_SUCCESS;
    }
    AsciiPrint("vyrdrv: cannot read vyr.cfg 0x%x\n", status);
    return status;
  }
  UINTN bad_line = 0;
  status = drv_state_parse(text, &state, &bad_line);
  FreePool(text);
  // The original parse status is kept if the backup fails too, so the message and the result
  // describe the file, not the variable.
  if (EFI_ERROR(status) && !EFI_ERROR(state_from_nvram())) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) {
    AsciiPrint("vyrdrv: vyr.cfg is malformed at line %u\n", (UINT32)bad_line);
  }
  return status;
}

// Formats the whole state once and stores the same text in both places. The result is that of the
// file write; the variable is only a fallback, so its own status does not decide the outcome.
static EFI_STATUS save_state()
{
  fw_text text;
  fw_text_init(&text);
  drv_state_format(&state, &text);
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  // Text that ran out of memory may be incomplete, so neither copy is touched and the preset
  // EFI_OUT_OF_RESOURCES is returned.
  if (!text.failed) {
    // Non-volatile makes the variable survive a reset; boot service access alone keeps it out of
    // the running operating system's reach.
    gRT->SetVariable(const_cast<CHAR16 *>(STATE_VARIABLE), &state_variable_guid,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, text.length,
                     text.data);
    status = fw_write_file(state_root, STATE_PATH, text.data, text.length);
  }
  fw_text_free(&text);
  if (EFI_ERROR(status)) {
    AsciiPrint("vyrdrv: cannot write vyr.cfg 0x%x\n", status);
  }
  return status;
}

// A failure that the state file asks for, from the (after + 1)st call on.
static EFI_STATUS injected_failure(const CHAR8 *name, UINT32 calls_before)
{
  // The first rule that matches both name and count wins. With after = 2, calls_before is 0 and 1
  // for the first two calls, which pass, and 2 for the third, which fails, as do later ones.
  for (UINT32 i = 0; i < state.fail_count; i++) {
    if (fw_words_equal(state.fails[i].operation, name) && calls_before >= state.fails[i].after) {
      return state.fails[i].status;
    }
  }
  return EFI_SUCCESS;
}

// Common start of a protocol call. The count goes up before anything can fail, so a call that ends
// in a load error still counts towards "after N". Handlers must look at the state only after this
// succeeds.
static EFI_STATUS begin(drv_operation operation)
{
  UINT32 calls_before = call_counts[operation]++;
  EFI_STATUS status;
  // Bench steps exist only in memory at this point. They must reach the file before load_state,
  // which would otherwise overwrite them with the older progress.
  if (steps_unsaved) {
    steps_unsaved = FALSE;
    status = save_state();
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  status = load_state();
  if (EFI_ERROR(status)) {
    return status;
  }
  return injected_failure(operation_names[operation], calls_before);
}

// Accepts 1 to 64 bytes. The length is passed separately, so no terminator is required.
static BOOLEAN secret_ok(const CHAR8 *secret, UINTN length)
{
  return secret != nullptr && length >= 1 && length <= 64;
}

// Hashes the secret with the current state's settings and compares the full digest. The comparison
// result is saved first so that the local digest can be cleared before returning.
static BOOLEAN digest_matches(const CHAR8 *secret, UINTN length, const UINT8 *expected)
{
  UINT8 digest[SHA256_DIGEST_SIZE];
  drv_digest(&state, secret, length, digest);
  BOOLEAN same = CompareMem(digest, expected, SHA256_DIGEST_SIZE) == 0;
  SetMem(digest, sizeof(digest), 0);
  return same;
}

// The flag is passed as a pointer into the shared state, not as a value, because begin reloads
// that state: the dereference afterwards sees the fresh setting. A null output is refused before
// begin, so it is not counted as a call.
static EFI_STATUS get_flag(drv_operation operation, const BOOLEAN *flag, BOOLEAN *value)
{
  if (value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = begin(operation);
  if (!EFI_ERROR(status)) {
    *value = *flag;
  }
  return status;
}

static EFI_STATUS EFIAPI is_password_required(BOOLEAN *value)
{
  return get_flag(OP_IS_PASSWORD_REQUIRED, &state.password_required, value);
}

static EFI_STATUS EFIAPI is_password_exist(BOOLEAN *value)
{
  return get_flag(OP_IS_PASSWORD_EXIST, &state.password_exist, value);
}

static EFI_STATUS EFIAPI is_change_password_required(BOOLEAN *value)
{
  return get_flag(OP_IS_CHANGE_PASSWORD_REQUIRED, &state.change_password_required, value);
}

static EFI_STATUS EFIAPI rescue_is_hibernation(BOOLEAN *value)
{
  return get_flag(OP_RESCUE_IS_HIBERNATION, &state.hibernation, value);
}

// The arguments are examined after begin, so an injected failure takes precedence over a bad
// argument. A secret of unusable length gives EFI_INVALID_PARAMETER; a wrong one, or no stored
// password, gives EFI_ACCESS_DENIED.
static EFI_STATUS EFIAPI check_password(const CHAR8 *password, UINTN password_len)
{
  EFI_STATUS status = begin(OP_CHECK_PASSWORD);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!secret_ok(password, password_len)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!state.has_password || !digest_matches(password, password_len, state.password_digest)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Changes memory only; the caller must call save_state, or the next reload discards the new
// password. Clearing change_password_required here lets both a change and a reset satisfy a
// pending demand.
static void set_password(const CHAR8 *password, UINTN password_len)
{
  drv_digest(&state, password, password_len, state.password_digest);
  state.has_password = TRUE;
  state.password_exist = TRUE;
  state.change_password_required = FALSE;
}

static EFI_STATUS EFIAPI change_password(const CHAR8 *old_password, UINTN old_len,
                                         const CHAR8 *new_password, UINTN new_len)
{
  EFI_STATUS status = begin(OP_CHANGE_PASSWORD);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!secret_ok(old_password, old_len) || !secret_ok(new_password, new_len)) {
    return EFI_INVALID_PARAMETER;
  }
  // The old password must match before set_password overwrites the digest it is compared with.
  if (!state.has_password || !digest_matches(old_password, old_len, state.password_digest)) {
    return EFI_ACCESS_DENIED;
  }
  set_password(new_password, new_len);
  return save_state();
}

static EFI_STATUS EFIAPI get_object_id(CHAR8 *buffer, UINTN size)
{
  // The size must be exact, not merely large enough, because the result is a fixed-width field.
  if (buffer == nullptr || size != VYR_OBJECT_ID_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = begin(OP_GET_OBJECT_ID);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Zero-padded; an identifier of all 16 characters has no terminator.
  SetMem(buffer, size, 0);
  CopyMem(buffer, state.object_id, AsciiStrLen(state.object_id));
  return EFI_SUCCESS;
}

// Shared by the check and the reset, and expects begin to have loaded the state. A right code with
// a wrong recovery password gives EFI_ACCESS_DENIED, as does a state without recovery data.
static EFI_STATUS recovery_matches(const CHAR8 *code, UINTN code_len, const CHAR8 *password,
                                   UINTN password_len)
{
  if (code == nullptr || code_len != VYR_RECOVERY_CODE_SIZE ||
      !secret_ok(password, password_len)) {
    return EFI_INVALID_PARAMETER;
  }
  // Both digests are computed whatever the first answer, so neither is told apart.
  BOOLEAN code_ok = state.has_recovery && digest_matches(code, code_len, state.recovery_code_digest);
  BOOLEAN password_ok = state.has_recovery &&
                        digest_matches(password, password_len, state.recovery_password_digest);
  return code_ok && password_ok ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

static EFI_STATUS EFIAPI check_recovery_code(const CHAR8 *code, UINTN code_len,
                                             const CHAR8 *password, UINTN password_len)
{
  EFI_STATUS status = begin(OP_CHECK_RECOVERY_CODE);
  if (EFI_ERROR(status)) {
    return status;
  }
  return recovery_matches(code, code_len, password, password_len);
}

static EFI_STATUS EFIAPI reset_password(const CHAR8 *code, UINTN code_len, const CHAR8 *password,
                                        UINTN password_len, const CHAR8 *new_password,
                                        UINTN new_len)
{
  EFI_STATUS status = begin(OP_RESET_PASSWORD);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Checked before the recovery data, so an unusable new password gives EFI_INVALID_PARAMETER even
  // when the code is wrong too.
  if (!secret_ok(new_password, new_len)) {
    return EFI_INVALID_PARAMETER;
  }
  status = recovery_matches(code, code_len, password, password_len);
  if (EFI_ERROR(status)) {
    return status;
  }
  set_password(new_password, new_len);
  return save_state();
}

static EFI_STATUS EFIAPI notify_os_boot()
{
  EFI_STATUS status = begin(OP_NOTIFY_OS_BOOT);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Saved with the state, so the count carries on across restarts.
  state.notify_count++;
  return save_state();
}

// Returns a snapshot in pool memory that the driver does not keep, so the caller must free it.
// Both outputs are written only on success, and an empty list is reported as EFI_NOT_FOUND, not as
// a count of zero.
static EFI_STATUS EFIAPI rescue_volume_get_list(RESCUE_VOLUME **list, UINT32 *count)
{
  if (list == nullptr || count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = begin(OP_RESCUE_VOLUME_GET_LIST);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (state.volume_count == 0) {
    return EFI_NOT_FOUND;
  }
  RESCUE_VOLUME *records =
    static_cast<RESCUE_VOLUME *>(AllocatePool(state.volume_count * sizeof(RESCUE_VOLUME)));
  if (records == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 i = 0; i < state.volume_count; i++) {
    CopyMem(&records[i], &state.volumes[i].record, sizeof(RESCUE_VOLUME));
  }
  *list = records;
  *count = state.volume_count;
  return EFI_SUCCESS;
}

// A volume is identified by its id and offset together; the same id at another offset is a
// different entry. The returned pointer leads into the shared state and is good only until that is
// reloaded or an entry is removed.
static drv_volume *find_volume(const UINT8 *volume_id, UINT64 offset, UINT32 *index)
{
  for (UINT32 i = 0; i < state.volume_count; i++) {
    drv_volume *volume = &state.volumes[i];
    if (CompareMem(volume->record.volume_id, volume_id, VYR_VOLUME_ID_SIZE) == 0 &&
        volume->record.offset == offset) {
      if (index != nullptr) {
        *index = i;
      }
      return volume;
    }
  }
  return nullptr;
}

static EFI_STATUS EFIAPI rescue_volume_set(const UINT8 *volume_id, UINT64 offset)
{
  if (volume_id == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = begin(OP_RESCUE_VOLUME_SET);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (find_volume(volume_id, offset, nullptr) == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The id and offset are remembered instead of a pointer or index, since each reload may move the
  // entry. A failed lookup returns earlier and leaves the previous choice in place.
  CopyMem(chosen_id, volume_id, VYR_VOLUME_ID_SIZE);
  chosen_offset = offset;
  volume_chosen = TRUE;
  bench_steps = 0;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI rescue_volume_decrypt_next_mb(UINT32 *progress, BOOLEAN *done)
{
  // Taken before any work, so the bench figure runs from the start of the first step to the start
  // of the last: 100 steps span 99 intervals.
  const UINT64 now = read_time_stamp();
  if (progress == nullptr || done == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // In bench mode the state in memory is the file's: the call that chose
  // the volume loaded it, and steps since are not written yet.
  const BOOLEAN fast = state.bench && volume_chosen;
  EFI_STATUS status =
    fast ? injected_failure(operation_names[OP_RESCUE_VOLUME_DECRYPT_NEXT_MB],
                            call_counts[OP_RESCUE_VOLUME_DECRYPT_NEXT_MB]++)
         : begin(OP_RESCUE_VOLUME_DECRYPT_NEXT_MB);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (!volume_chosen) {
    return EFI_NOT_READY;
  }
  drv_volume *volume = find_volume(chosen_id, chosen_offset, nullptr);
  if (volume == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (!volume->record.found) {
    return EFI_NO_MEDIA;
  }
  if (state.decrypt_delay_ms > 0) {
    // Stall takes microseconds, hence the factor of 1000.
    gBS->Stall(state.decrypt_delay_ms * 1000);
  }
  // The last step takes only what remains, so the total lands exactly on the size. A volume of 2.5
  // MB advances by 1, 1 and 0.5 MB, and the third step reports done.
  UINT64 left = volume->record.size - volume->decrypted;
  volume->decrypted += left < SIZE_1MB ? left : SIZE_1MB;
  volume->record.progress = drv_progress(volume);
  const BOOLEAN finished = volume->decrypted == volume->record.size;
  if (fast && bench_steps++ == 0) {
    bench_first_tsc = now;
  }
  // Unfinished bench steps skip the write, leaving it to begin or to the final step. Outside bench
  // mode each step is saved, so progress survives a restart.
  if (fast && !finished) {
    steps_unsaved = TRUE;
  } else {
    steps_unsaved = FALSE;
    status = save_state();
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  if (fast && finished) {
    AsciiPrint("vyrdrv: bench steps=%u first_to_last_tsc=%lu tsc_per_ms=%lu\n", bench_steps,
               now - bench_first_tsc, tsc_per_ms);
    bench_steps = 0;
  }
  *progress = volume->record.progress;
  *done = finished;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI rescue_volume_remove(const UINT8 *volume_id, UINT64 offset)
{
  if (volume_id == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = begin(OP_RESCUE_VOLUME_REMOVE);
  if (EFI_ERROR(status)) {
    return status;
  }
  UINT32 index = 0;
  if (find_volume(volume_id, offset, &index) == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Closes the gap by moving later entries down one place, lowest first so that none is
  // overwritten before it is copied. Removing index 1 of 4 moves 2 to 1 and 3 to 2, leaving 3.
  for (UINT32 i = index + 1; i < state.volume_count; i++) {
    CopyMem(&state.volumes[i - 1], &state.volumes[i], sizeof(drv_volume));
  }
  state.volume_count--;
  return save_state();
}

// The initialisers are positional, so their order must follow the protocol's declaration. The
// revision is only a starting value, replaced at entry by the one from the state.
static VYR_DRV_PROTOCOL protocol = {
  VYR_DRV_PROTOCOL_REVISION,
  is_password_required,
  is_password_exist,
  is_change_password_required,
  check_password,
  change_password,
  get_object_id,
  check_recovery_code,
  reset_password,
  notify_os_boot,
  rescue_is_hibernation,
  rescue_volume_get_list,
  rescue_volume_set,
  rescue_volume_decrypt_next_mb,
  rescue_volume_remove,
};

extern "C" EFI_STATUS EFIAPI vyrdrv_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  (void)system_table;
  EFI_STATUS status = fw_open_image_volume(image, &state_root, nullptr);
  if (EFI_ERROR(status)) {
    AsciiPrint("vyrdrv: cannot open its volume 0x%x\n", status);
    return status;
  }
  status = load_state();
  if (!EFI_ERROR(status)) {
    // The call count passed is zero, so only an "entry" rule with after = 0 can make loading fail.
    status = injected_failure("entry", 0);
  }
  if (EFI_ERROR(status)) {
    // Closed only on failure; after a successful start later calls still read and write through
    // this root.
    state_root->Close(state_root);
    return status;
  }
  if (state.bench) {
    const UINT64 start = read_time_stamp();
    gBS->Stall(100 * 1000);
    // The stall lasts 100 ms, so dividing the ticks by 100 gives ticks per millisecond:
    // 240,000,000 ticks would give 2,400,000.
    tsc_per_ms = DivU64x32(read_time_stamp() - start, 100);
  }
  protocol.revision = state.revision;
  // Lets a test have the driver load successfully while its protocol stays absent.
  if (!state.install_protocol) {
    return EFI_SUCCESS;
  }
  EFI_HANDLE handle = image;
  return gBS->InstallMultipleProtocolInterfaces(&handle, &gVyrDrvProtocolGuid, &protocol, nullptr);
}
