// Volume decryption and the removal of volume records, against the fake
// driver; whole screens, the driver's calls, and the list always freed.
#include "fake/firmware_test.h"

#include <cstring>

#include "fake/driver.h"
#include "preboot/program_state.h"
#include "rescue/password_ops.h"
#include "rescue/volume_ops.h"
#include "volume_table.h"

using fake::Call;

namespace {

const std::string kDecrypt = "Decrypt volume menu";
const std::string kRemove = "Remove volume menu ";
const std::string kEnsurePrompt = "Enter password (ESC - exit, F5 - unhide): ";
// The blanks at the end give the first kBack something to step back over.
const std::string kStart = "Starting decryption (press ESC to stop)...        ";
// Seven backspaces and a blank. A value such as "05.07%" has six characters, so blank and value
// together move the cursor forward by the same seven columns, and the next value lands exactly on
// the old one. "100.00%" is one column longer.
const std::string kBack = "\b\b\b\b\b\b\b ";
const std::string kDone = "\r\nDecryption completed successfully.\r\n";
const std::string kContinue = "Are you sure you want to continue? [y/n]: ";
const std::string kRemoveQuestion =
    "Are you sure you want to remove encrypted volume from configuration? [y/n]: ";
// Expected only when the volume to be removed is on the disk, as C: is; removing the leftover
// record goes straight to the question.
const std::string kWarning =
    "Warning: you have selected volume that really exist and encrypted.\r\n";
const std::string kNotFound = "Encrypted partitions not found.\r\n" + kPause;

// C: is on the disk; the second only has its record left in vyr.cfg.
const RESCUE_VOLUME kDiskC = volume('C', 1, 1, 1, 0, 0x0001, 1 * MiB, 100 * MiB);
const RESCUE_VOLUME kGone = volume(0, 0, 0, 3, 507, 0x1A2B, 2048 * MiB, 5000 * MiB);

// The caller pads the cell, for example "50.00% ", because the columns behind it follow without
// any adjustment here.
std::string row_c(const char *progress_cell)   // padded to 7
{
  return std::string("[1]  C:      yes     VYR-AES    ") + progress_cell +
         "   0001    1MB        100MB      yes\r\n";
}

// The number is a parameter because this record moves from row 2 to row 1 once C: has been
// removed.
std::string row_gone(int number)
{
  return "[" + std::to_string(number) +
         "]  --      no      GRV        5.07%     1A2B    2048MB     ----       no \r\n";
}

// The table of both volumes, C: at the given progress.
std::string both(const std::string &title, const char *progress_cell = "0.00%  ")
{
  return table_top(title) + row_c(progress_cell) + row_gone(2) + table_end(2);
}

// Copies the id into a std::array, which compares by content and so can be checked against the id
// in a recorded driver call.
std::array<UINT8, VYR_VOLUME_ID_SIZE> id_of(const RESCUE_VOLUME &v)
{
  std::array<UINT8, VYR_VOLUME_ID_SIZE> id;
  std::memcpy(id.data(), v.volume_id, id.size());
  return id;
}

// Puts a password in the program's state as if it had been entered before, so that decryption does
// not prompt for it. No NUL is stored; the length alone marks the end, and the text must fit the
// buffer.
void cache(const char *password)
{
  cached_password_len = static_cast<UINT32>(std::strlen(password));
  std::memcpy(cached_password, password, cached_password_len);
}

// Only its address is used: a rescue_root that is not null means that the program was started from
// the rescue medium.
int dummy_medium;   // a rescue root no test opens

enum class Op { Decrypt, Remove };

}  // namespace

// Both operations run as a loop: fetch the list from the driver, draw it, let the user choose, act
// on the choice and fetch the list again. It ends with EFI_ABORTED on ESC at the list, with the
// error of a failed call, or with EFI_SUCCESS when there is nothing to do or the user declines.
// The tests script the keys and the driver's answers beforehand, then compare the whole screen and
// the recorded calls.
class VolumeOps : public FirmwareTest {
 protected:
  // fresh() starts from a new machine, as FirmwareTest::SetUp does.
  void SetUp() override { fresh(); }

  // Tests that loop over cases call this for each one, so that call counts, faults, keys and
  // screen text start from nothing. The volumes are given to the driver just started, so they come
  // last.
  void fresh()
  {
    fresh_machine();
    fake::start_driver();
    drv().volumes = {kDiskC, kGone};
  }

  fake::FakeDriver &drv() { return fake::driver(); }

  static EFI_STATUS call(Op op)
  {
    return op == Op::Decrypt ? decrypt_volume() : remove_volume_record();
  }
};

TEST_F(VolumeOps, Hibernation)
{
  const std::string decrypt_warning =
      "Windows hibernation detected, decrypting partitions now is not recommended.\r\n"
      "Reboot windows properly, and then try again with recovery.\r\n" + kContinue;
  const std::string remove_warning =
      "Windows hibernation detected, it is not recommended to remove volumes for now.\r\n"
      "Reboot windows properly, and then try again with recovery.\r\n" + kContinue;
  // Decryption under hibernation is refused outright from the ESP, but only questioned from the
  // medium; removal is questioned in both. Declining with "n" or ESC gives EFI_SUCCESS, whereas
  // ESC at the list, after a "y", gives EFI_ABORTED. Upper and lower case answers both count.
  struct Case {
    const char *name;
    Op op;
    bool from_medium;
    const char *keys;
    EFI_STATUS status;
    std::string screen;
  } cases[] = {
    {"decrypt from the ESP: refused", Op::Decrypt, false, "", EFI_SUCCESS,
     "Windows hibernation detected: can't decrypt partitions now.\r\n"},
    {"decrypt from the medium: no", Op::Decrypt, true, "n<ENTER>", EFI_SUCCESS,
     decrypt_warning + "n\r\n"},
    {"decrypt from the medium: ESC", Op::Decrypt, true, "<ESC>", EFI_SUCCESS,
     decrypt_warning + "\r\n"},
    {"decrypt from the medium: yes", Op::Decrypt, true, "y<ENTER><ESC>", EFI_ABORTED,
     decrypt_warning + "y\r\n" + both(kDecrypt) + "\r\n"},
    {"remove from the ESP: no", Op::Remove, false, "n<ENTER>", EFI_SUCCESS,
     remove_warning + "n\r\n"},
    {"remove from the ESP: yes", Op::Remove, false, "y<ENTER><ESC>", EFI_ABORTED,
     remove_warning + "y\r\n" + both(kRemove) + "\r\n"},
    {"remove from the medium: no", Op::Remove, true, "N<ENTER>", EFI_SUCCESS,
     remove_warning + "N\r\n"},
    {"remove from the medium: yes", Op::Remove, true, "Y<ENTER><ESC>", EFI_ABORTED,
     remove_warning + "Y\r\n" + both(kRemove) + "\r\n"},
  };
  for (const Case &c : cases) {
    fresh();
    drv().hibernation = TRUE;
    rescue_root = c.from_medium ? reinterpret_cast<EFI_FILE_PROTOCOL *>(&dummy_medium) : nullptr;
    keys().type(c.keys);
    EXPECT_EQ(call(c.op), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    // In these cases EFI_ABORTED can only come from the list, so it marks the ones that got past
    // the warning. The others must not have asked the driver for a list at all.
    EXPECT_EQ(drv().count(Call::DrvRescueVolumeGetList), c.status == EFI_ABORTED ? 1u : 0u)
        << c.name;
    EXPECT_EQ(keys().pending(), 0u) << c.name;
    // No pool block may be left, whichever way the operation ended.
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << c.name;
  }
}

TEST_F(VolumeOps, DriverFailuresAndNoVolumes)
{
  // The codes on the screen are 32-bit EFI statuses, with the top bit set for an error:
  // EFI_DEVICE_ERROR is 7 and so shows as 0x80000007.
  struct Case {
    Call fault;           // Call::Count: none
    bool no_volumes;
    const char *keys;
    EFI_STATUS status;
    std::string screen;
  } cases[] = {
    {Call::DrvRescueIsHibernation, false, "", EFI_DEVICE_ERROR,
     "\r\nError: drv_prot->rescue_is_hibernation() 0x80000007\r\n"},
    {Call::DrvRescueVolumeGetList, false, "", EFI_DEVICE_ERROR,
     "\r\nError: drv_prot->rescue_volume_get_list() 0x80000007\r\n"},
    {Call::Count, true, "x", EFI_SUCCESS, kNotFound},
  };
  // The driver writes a pointer of its own even when it fails: not pool
  // the program was given, so never freed.
  static RESCUE_VOLUME not_handed_over[1];
  for (Op op : {Op::Decrypt, Op::Remove}) {
    for (const Case &c : cases) {
      fresh();
      // Set for every case, but it matters only where the fetch of the list fails.
      drv().list_on_failure = not_handed_over;
      if (c.fault != Call::Count) {
        fw().faults.fail(c.fault, 1, EFI_DEVICE_ERROR);
      }
      if (c.no_volumes) {
        drv().volumes.clear();
      }
      keys().type(c.keys);
      EXPECT_EQ(call(op), c.status) << c.screen;
      EXPECT_EQ(screen(), c.screen);
      EXPECT_EQ(keys().pending(), 0u) << c.screen;
      // Freeing not_handed_over would be an error for the pool, so the empty list shows that the
      // pointer was left alone.
      EXPECT_EQ(fw().pool.errors, std::vector<std::string>{}) << c.screen;
    }
  }
}

TEST_F(VolumeOps, DecryptToTheEndThenTheListAgain)
{
  // Each entry is the result of one decryption step: the progress reached, in hundredths of a
  // percent, and whether the volume is finished.
  drv().steps = {{507, FALSE}, {10000, TRUE}};
  keys().type("1<ENTER>Current7<ENTER>");
  // An ESC already waiting during the steps would be taken as a request to stop the decryption.
  keys().type("<ESC>", 60);   // only once the list is back

  // EFI_ABORTED is the normal result even after a complete decryption, because the list comes back
  // and is left with ESC.
  EXPECT_EQ(decrypt_volume(), EFI_ABORTED);
  EXPECT_EQ(screen(), both(kDecrypt) + "1\r\n" + kEnsurePrompt + "********\r\n" + kStart +
                          kBack + "05.07%" + kBack + "100.00%" + kDone +
                          both(kDecrypt, "100.00%") + "\r\n");
  const auto sets = drv().calls_of(Call::DrvRescueVolumeSet);
  // Must be an ASSERT, since the lines below index the first call.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]->volume_id, id_of(kDiskC));
  EXPECT_EQ(sets[0]->offset, 1 * MiB);
  EXPECT_EQ(drv().count(Call::DrvRescueVolumeGetList), 2u);
  // The password entered stays in the program's state after the operation, so a later one can use
  // it.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cached_password), cached_password_len),
            "Current7");
}

TEST_F(VolumeOps, EscAtTheListThePasswordOrDuringDecryption)
{
  // In the last case the "x" is read after the first step and ignored, and the ESC after the
  // second step interrupts. The step under way is always completed, so the progress is 50.00% and
  // the third step never runs. The final ESC leaves the list that follows.
  struct Case {
    const char *name;
    const char *keys;
    size_t lists;
    size_t steps_done;
    std::string screen;
  } cases[] = {
    {"at the list: the operation ends", "<ESC>", 1, 0, both(kDecrypt) + "\r\n"},
    {"at the password: back to the list", "1<ENTER>Cur<ESC><ESC>", 2, 0,
     both(kDecrypt) + "1\r\n" + kEnsurePrompt + "***\r\n" + both(kDecrypt) + "\r\n"},
    {"during decryption: after the step, then the list", "1<ENTER>Current7<ENTER>x<ESC><ESC>", 2,
     2,
     both(kDecrypt) + "1\r\n" + kEnsurePrompt + "********\r\n" + kStart + kBack + "25.00%" +
         kBack + "50.00%" + "\r\nInterrupted\r\n" + both(kDecrypt, "50.00% ") + "\r\n"},
  };
  for (const Case &c : cases) {
    fresh();
    // None of these steps reports the end, so only ESC can stop the decryption.
    drv().steps = {{2500, FALSE}, {5000, FALSE}, {7500, FALSE}};
    keys().type(c.keys);
    EXPECT_EQ(decrypt_volume(), EFI_ABORTED) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(drv().count(Call::DrvRescueVolumeGetList), c.lists) << c.name;
    EXPECT_EQ(drv().count(Call::DrvRescueVolumeDecryptNextMb), c.steps_done) << c.name;
    // Neither giving up at the prompt nor entering the right password may leave a failed attempt
    // counted.
    EXPECT_EQ(password_attempts, 0) << c.name;
    EXPECT_EQ(keys().pending(), 0u) << c.name;
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << c.name;
  }
}

TEST_F(VolumeOps, VolumeNotOnTheDiskGivesTheHint)
{
  // The "x" answers the pause after the hint; without it the ESC would be used up there and not
  // end the list.
  keys().type("2<ENTER>x<ESC>");
  EXPECT_EQ(decrypt_volume(), EFI_ABORTED);
  EXPECT_EQ(screen(), both(kDecrypt) + "2\r\n" +
                          "Can't decrypt volume: record about volume exists in vyr.cfg,\r\n"
                          "but volume doesn't physically exists.\r\n"
                          "You can remove volume record from vyr.cfg with rescue-loader via \r\n"
                          "\"Main menu\\Advanced settings\\Remove encrypted volume\"\r\n" +
                          kPause + both(kDecrypt) + "\r\n");
  // The hint has to come before any password query, and a volume that is not on the disk must
  // never be set in the driver.
  EXPECT_EQ(drv().count(Call::DrvIsPasswordRequired), 0u);
  EXPECT_EQ(drv().count(Call::DrvRescueVolumeSet), 0u);
}

TEST_F(VolumeOps, NoPasswordAskedAfterAChange)
{
  // Changing the password leaves the new one cached, which is why the decryption below starts
  // without a prompt.
  keys().type("Current7<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  ASSERT_EQ(password_change(), EFI_SUCCESS);
  // Marks the end of the password dialogue, so that only the text printed by the decryption is
  // compared.
  const size_t before = screen().size();
  drv().steps = {{10000, TRUE}};
  keys().type("1<ENTER><ESC>");
  EXPECT_EQ(decrypt_volume(), EFI_ABORTED);
  EXPECT_EQ(screen().substr(before), both(kDecrypt) + "1\r\n" + kStart + kBack + "100.00%" +
                                         kDone + both(kDecrypt, "100.00%") + "\r\n");
  // The count covers the whole test, the password change included.
  EXPECT_EQ(drv().count(Call::DrvCheckPassword), 0u);
}

TEST_F(VolumeOps, DecryptFailuresComeBack)
{
  const std::string chosen = both(kDecrypt) + "1\r\n";
  // A failing step is reported twice, by the step loop and then by its caller. The second step's
  // case first shows 05.07%, the result of the step that worked. A failed key read prints no error
  // line and only returns its status; there the "1" has been echoed and the read of ENTER fails.
  struct Case {
    const char *name;
    Call fault;
    uint64_t nth;
    EFI_STATUS status;
    std::string screen;
  } cases[] = {
    {"password query", Call::DrvIsPasswordRequired, 1, EFI_DEVICE_ERROR,
     chosen + "Error: is_password_required() 0x80000007\r\n"},
    {"volume set", Call::DrvRescueVolumeSet, 1, EFI_NOT_FOUND,
     chosen + "\r\nError: drv_prot->rescue_volume_set() 0x8000000E\r\n"},
    {"first step", Call::DrvRescueVolumeDecryptNextMb, 1, EFI_DEVICE_ERROR,
     chosen + kStart + "\r\nError: drv->rescue_volume_decrypt_next_mb() 0x80000007\r\n" +
         "Error: rescue_volume_decrypt_ext() 0x80000007\r\n"},
    {"second step", Call::DrvRescueVolumeDecryptNextMb, 2, EFI_VOLUME_CORRUPTED,
     chosen + kStart + kBack + "05.07%" +
         "\r\nError: drv->rescue_volume_decrypt_next_mb() 0x8000000A\r\n" +
         "Error: rescue_volume_decrypt_ext() 0x8000000A\r\n"},
    {"key read at the list", Call::ConInReadKeyStroke, 2, EFI_DEVICE_ERROR, both(kDecrypt) + "1"},
  };
  for (const Case &c : cases) {
    fresh();
    // With the password cached there is no prompt, so the screens and the count of key reads stay
    // short.
    cache("Current7");
    // Neither step finishes the volume, so each run can end only through its fault.
    drv().steps = {{507, FALSE}, {1014, FALSE}};
    fw().faults.fail(c.fault, c.nth, c.status);
    keys().type("1<ENTER>");
    EXPECT_EQ(decrypt_volume(), c.status) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    EXPECT_EQ(fw().pool.live_blocks(), 0u) << c.name;
  }
}

TEST_F(VolumeOps, DecryptHaltsAtTheAttemptLimitWithTheListFreed)
{
  // Five failed attempts are already the limit. With no password cached, choosing a volume halts
  // the program before a prompt is shown.
  password_attempts = 5;
  keys().type("1<ENTER>");
  // decrypt_volume() does not return here, so run() is needed to turn the halt into a result that
  // can be checked.
  EXPECT_EQ(run([] { decrypt_volume(); }), Ended::Halted);
  EXPECT_EQ(screen(), both(kDecrypt) + "1\r\n" +
                          "Error: maximum number of password attempts was exceeded.\r\n");
}

TEST_F(VolumeOps, ProgressIsOverwrittenInPlace)
{
  struct Case {
    UINT32 progress;
    const char *shown;
  } cases[] = {
    {0, "00.00%"}, {7, "00.07%"}, {507, "05.07%"}, {9999, "99.99%"}, {10000, "100.00%"},
  };
  for (const Case &c : cases) {
    fresh();
    // The decryption is called directly, without decrypt_volume() and its call to set the volume,
    // so the driver is told that one has been set.
    drv().volume_is_set = true;
    // The second step always ends the run, and it also shows that the next value is written over
    // the first. Values below 100 are padded to two digits before the point: 7 shows as 00.07%.
    drv().steps = {{c.progress, FALSE}, {10000, TRUE}};
    // No key is typed: the look for ESC between steps must not wait for one.
    EXPECT_EQ(rescue_volume_decrypt_ext(&drv().protocol), EFI_SUCCESS) << c.progress;
    EXPECT_EQ(screen(), kStart + kBack + c.shown + kBack + "100.00%" + kDone) << c.progress;
  }
}

TEST_F(VolumeOps, RemoveUntilNoRecordIsLeft)
{
  // The first "1" and "y" remove C:, and the leftover record moves up to row 1. The second pair
  // removes that one, and the "x" answers the pause after the message that nothing is left, which
  // ends the loop with EFI_SUCCESS.
  keys().type("1<ENTER>y<ENTER>1<ENTER>y<ENTER>x");
  EXPECT_EQ(remove_volume_record(), EFI_SUCCESS);
  EXPECT_EQ(screen(), both(kRemove) + "1\r\n" + kWarning + kRemoveQuestion + "y\r\n" +
                          table_top(kRemove) + row_gone(1) + table_end(1) + "1\r\n" +
                          kRemoveQuestion + "y\r\n" + kNotFound);
  const auto removes = drv().calls_of(Call::DrvRescueVolumeRemove);
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(removes[0]->volume_id, id_of(kDiskC));
  EXPECT_EQ(removes[0]->offset, 1 * MiB);
  EXPECT_EQ(removes[1]->volume_id, id_of(kGone));
  EXPECT_EQ(removes[1]->offset, 2048 * MiB);
  // Removing a record changes only the configuration and never asks for the password.
  EXPECT_EQ(drv().count(Call::DrvIsPasswordRequired), 0u);
  EXPECT_EQ(keys().pending(), 0u);
}

TEST_F(VolumeOps, RemoveAnsweredNoOrFailing)
{
  keys().type("2<ENTER>n<ENTER>");
  EXPECT_EQ(remove_volume_record(), EFI_SUCCESS);
  EXPECT_EQ(screen(), both(kRemove) + "2\r\n" + kRemoveQuestion + "n\r\n");
  EXPECT_EQ(drv().count(Call::DrvRescueVolumeRemove), 0u);
  // Answering "n" ends the operation instead of going back to the list, so the list is fetched
  // only once.
  EXPECT_EQ(drv().count(Call::DrvRescueVolumeGetList), 1u);

  fresh();
  fw().faults.fail(Call::DrvRescueVolumeRemove, 1, EFI_WRITE_PROTECTED);
  keys().type("2<ENTER>y<ENTER>");
  EXPECT_EQ(remove_volume_record(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(screen(), both(kRemove) + "2\r\n" + kRemoveQuestion + "y\r\n" +
                          "\r\nError: drv_prot->rescue_volume_remove() 0x80000008\r\n");
  // A failed removal must leave both records in place, and its status goes back to the caller
  // without another list.
  EXPECT_EQ(drv().volumes.size(), 2u);
}
