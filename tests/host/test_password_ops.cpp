// Password change, reset with the recovery code, and the password asked
// before decryption. Every operation runs on a stack of its own, and after
// it no typed password may be left there.
#include "fake/firmware_test.h"

#include <cstring>

#include "fake/driver.h"
#include "preboot/program_state.h"
#include "rescue/password_ops.h"
#include "scanned_stack.h"
#include "ui/line_editors.h"

using fake::Call;

namespace {

const std::string kCurrentPrompt = "Enter current password (ESC - exit, F5 - unhide): ";
const std::string kNewPrompt = "Enter new password (ESC - exit, F5 - unhide): ";
const std::string kRepeatPrompt = "Enter new password again (ESC - exit, F5 - unhide): ";
// Offers to hide and not to unhide, as this password is shown in clear while it is typed; the
// tests expect Rescue-pw on the screen and not stars.
const std::string kRecoveryPrompt = "Enter password for recovery code (ESC - exit, F5 - hide): ";
const std::string kEnsurePrompt = "Enter password (ESC - exit, F5 - unhide): ";
const std::string kCodePrompt = "Enter the recovery code (ESC - exit): ";
// Printed just before the halt, so it is the last text on the screen in the halted cases.
const std::string kExceeded = "Error: maximum number of password attempts was exceeded.\r\n";

// The length the reset accepts; the kept length also counts the NUL and is then 44.
const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";   // 43

// Every password the tests type; none may survive on the stack.
const char *const kSecrets[] = {"Current7", "Current8", "Brand-new9", "Wrong-1", "Rescue-pw",
                                "Wrong-pw"};

// A hidden entry as the screen shows it.
std::string stars(const std::string &password)
{
  // One star for each character and then the line end of Enter: Current7 becomes eight stars.
  return std::string(password.size(), '*') + "\r\n";
}

// Takes the stored length and not the first NUL, so a length that does not fit the bytes shows up
// in the comparison.
std::string cached()
{
  return std::string(reinterpret_cast<const char *>(cached_password), cached_password_len);
}

// Lets one table mix the three operations; call() turns a value into the real call.
enum class Op { Change, Reset, Ensure };

}  // namespace

// Operations go through run_op(), which gives them a separate stack, turns a halt into a result
// and then searches that stack for passwords. The attempt count, the cached password and the
// recovery code are globals of the program, so they carry over between two run_op() calls in one
// test until fresh() begins anew.
class PasswordOps : public FirmwareTest {
 protected:
  // fresh() starts from a new machine, as FirmwareTest::SetUp does.
  void SetUp() override { fresh(); }

  // The driver is started on the new machine, so the order matters. Table tests call this for each
  // case and count on the kept recovery code being gone, since several rows type the full code
  // from its first character.
  void fresh()
  {
    fresh_machine();
    fake::start_driver();
  }

  fake::FakeDriver &drv() { return fake::driver(); }

  EFI_STATUS call(Op op)
  {
    switch (op) {
      case Op::Change:
        return password_change();
      case Op::Reset:
        return password_reset();
      case Op::Ensure:
        return ensure_password(&drv().protocol);
    }
    // Reached only by a value outside the enum.
    return EFI_UNSUPPORTED;
  }

  // Runs the operation on a scanned stack; then looks for what it left.
  Ended run_op(Op op, EFI_STATUS *status, const std::string &name = "")
  {
    *status = EFI_UNSUPPORTED;
    // Holds unless a halt arrives as an exception below; the status then keeps the EFI_UNSUPPORTED
    // set above.
    Ended ended = Ended::Returned;
    // Nothing but returns may follow the operation on that stack, or the
    // frames of the clean-up would cover the dead buffers.
    const std::function<void()> scenario = [&] {
      // The fake ends a halted run by throwing, as a real halt would not return. Only that kind
      // becomes a result; another kind is thrown on, so that it is not mistaken for a halt.
      try {
        *status = call(op);
      } catch (const fake::ScenarioEnd &end) {
        if (end.kind != fake::ScenarioEnd::Halted) {
          throw;
        }
        ended = Ended::Halted;
      }
    };
    // A new stack for each run, so a password left by an earlier operation is not charged to this
    // one. The object must outlive the search, which reads its memory.
    ScannedStack stack;
    stack.run(scenario);
    // Called from the normal stack, so its own frames do not overwrite what is searched.
    expect_no_password_left(stack, ended == Ended::Returned, name);
    return ended;
  }

  // Makes two searches. The first looks for the known passwords as text anywhere on the stack,
  // after a return and after a halt. The second takes the exact buffers the driver was given and
  // wants them zero to the last byte, which also finds a partial wipe that leaves only the end of
  // a password.
  void expect_no_password_left(const ScannedStack &stack, bool returned, const std::string &name)
  {
    for (const char *secret : kSecrets) {
      EXPECT_FALSE(stack.contains(secret)) << name << ": \"" << secret << "\" left on the stack";
    }
    // The unwinding of a halt runs deeper than the dead buffers.
    if (!returned) {
      return;
    }
    // The buffers the driver was given, all 64 bytes.
    for (const fake::DrvCall &c : drv().calls) {
      // Either pointer may be null, and a buffer may lie outside this stack; such addresses are
      // skipped, because the scan can read only its own memory.
      for (const void *at : {c.password_at, c.new_password_at}) {
        if (at != nullptr && stack.holds(at, PASSWORD_BUFFER_SIZE)) {
          // The expected text is built with a count, as a string made from a literal alone would
          // end at its first NUL.
          EXPECT_EQ(stack.bytes_at(at, PASSWORD_BUFFER_SIZE),
                    std::string(PASSWORD_BUFFER_SIZE, '\0'))
              << name << ": a buffer given to " << fake::call_name(c.call) << " is not wiped";
        }
      }
    }
  }
};

// The stack scan would see a password that nobody wiped.
TEST_F(PasswordOps, ScannedStackSeesAnUnwipedBuffer)
{
  // The counterpart of the other tests: here a password is left behind on purpose. If it were not
  // found, a passing scan elsewhere would prove nothing.
  keys().type("Wrong-1<ENTER>");
  ScannedStack stack;
  // Uses the stack directly, since run_op() would report the leftover as a failure. The buffer
  // dies when the lambda returns, and its bytes must still be there for the search.
  stack.run([] {
    CHAR8 buffer[PASSWORD_BUFFER_SIZE];
    UINT32 length;
    read_password("", FALSE, buffer, 1, PASSWORD_BUFFER_SIZE, &length);
  });
  EXPECT_TRUE(stack.contains("Wrong-1"));
}

TEST_F(PasswordOps, ChangeCachesTheNewPassword)
{
  // Typed ahead for the three prompts in their order: current, new, new again.
  keys().type("Current7<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  EFI_STATUS status;
  ASSERT_EQ(run_op(Op::Change, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(screen(), kCurrentPrompt + stars("Current7") + kNewPrompt + stars("Brand-new9") +
                          kRepeatPrompt + stars("Brand-new9") +
                          "Password changed successfully.\r\n");
  const auto changes = drv().calls_of(Call::DrvChangePassword);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]->password, "Current7");
  // Lengths go to the driver without a NUL: 8 for Current7 and 10 for Brand-new9.
  EXPECT_EQ(changes[0]->password_len, 8u);
  EXPECT_EQ(changes[0]->new_password, "Brand-new9");
  EXPECT_EQ(changes[0]->new_len, 10u);
  EXPECT_EQ(drv().password, "Brand-new9");
  // The cached copy is meant to outlive the operation; run_op() has already checked that the stack
  // holds none.
  EXPECT_EQ(cached(), "Brand-new9");
  EXPECT_EQ(password_attempts, 0);
}

TEST_F(PasswordOps, CachedPasswordKeepsNoTailOfALongerOne)
{
  // 19 bytes, nine more than the new password, so a plain copy of ten would leave the end of the
  // old one behind the new.
  std::memcpy(cached_password, "Older-and-longer-12", 19);
  cached_password_len = 19;
  keys().type("Current7<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  EFI_STATUS status;
  run_op(Op::Change, &status);
  EXPECT_EQ(cached(), "Brand-new9");
  // Offset 10 is the first byte after Brand-new9, and 10 + 54 = 64 covers the rest of the buffer.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cached_password) + 10, 54),
            std::string(54, '\0'));
}

TEST_F(PasswordOps, NewPasswordMustDifferInLengthOrBytes)
{
  // The current password is asked for once; after a refusal only the new pair is asked for again.
  // Current8 is as long as Current7, so a check of the lengths alone would refuse it.
  keys().type("Current7<ENTER>"
              "Current7<ENTER>Current7<ENTER>"         // the same: refused
              "Brand-new9<ENTER>Current7<ENTER>"       // no match
              "Current8<ENTER>Current8<ENTER>");       // same length, other bytes
  EFI_STATUS status;
  ASSERT_EQ(run_op(Op::Change, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(screen(), kCurrentPrompt + stars("Current7") +
                          kNewPrompt + stars("Current7") + kRepeatPrompt + stars("Current7") +
                          "Error: old and new passwords must be different\r\n" +
                          kNewPrompt + stars("Brand-new9") + kRepeatPrompt + stars("Current7") +
                          "Error: new passwords do not match\r\n" +
                          kNewPrompt + stars("Current8") + kRepeatPrompt + stars("Current8") +
                          "Password changed successfully.\r\n");
  // The two refused pairs did not get as far as the driver.
  ASSERT_EQ(drv().count(Call::DrvChangePassword), 1u);
  EXPECT_EQ(drv().calls_of(Call::DrvChangePassword)[0]->new_password, "Current8");
}

// The one limit of five, shared by the pre-boot prompt and these operations.
TEST_F(PasswordOps, AttemptLimit)
{
  // Change and ensure use the limit differently. Change counts a refusal and halts once the count
  // exceeds five: 4 becomes 5 and it returns, 5 becomes 6 and it halts. Ensure halts as soon as
  // the count is five, even before its first prompt. A driver error counts like a wrong password,
  // and a right password does not set the count back: 3 becomes 4 and stays there. A refused
  // change still returns EFI_SUCCESS. Enter on an empty line prints nothing, so the prompt appears
  // only once.
  struct Case {
    const char *name;
    Op op;
    INT32 attempts_before;
    std::string keys;
    Call fault;           // Call::Count: none
    Ended ended;
    EFI_STATUS status;    // when it returned
    INT32 attempts_after;
    std::string screen;
  } cases[] = {
    {"4 counted, a wrong current password ends the change", Op::Change, 4,
     "Wrong-1<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>", Call::Count, Ended::Returned,
     EFI_SUCCESS, 5,
     kCurrentPrompt + stars("Wrong-1") + kNewPrompt + stars("Brand-new9") + kRepeatPrompt +
         stars("Brand-new9") + "Invalid password\r\n"},
    {"5 counted, the next wrong one halts", Op::Change, 5,
     "Wrong-1<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>", Call::Count, Ended::Halted, 0, 6,
     kCurrentPrompt + stars("Wrong-1") + kNewPrompt + stars("Brand-new9") + kRepeatPrompt +
         stars("Brand-new9") + "Invalid password\r\n" + kExceeded},
    {"a failing change counts too", Op::Change, 0,
     "Current7<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>", Call::DrvChangePassword,
     Ended::Returned, EFI_SUCCESS, 1,
     kCurrentPrompt + stars("Current7") + kNewPrompt + stars("Brand-new9") + kRepeatPrompt +
         stars("Brand-new9") + "Error: change_password() 0x80000007\r\n"},
    {"5 counted, ensure halts before its prompt", Op::Ensure, 5, "", Call::Count,
     Ended::Halted, 0, 5, kExceeded},
    {"4 counted, one wrong password in ensure halts", Op::Ensure, 4, "Wrong-1<ENTER>",
     Call::Count, Ended::Halted, 0, 5,
     kEnsurePrompt + stars("Wrong-1") + "Invalid password.\r\n" + kExceeded},
    {"3 counted, a wrong then the right one", Op::Ensure, 3, "Wrong-1<ENTER>Current7<ENTER>",
     Call::Count, Ended::Returned, EFI_SUCCESS, 4,
     kEnsurePrompt + stars("Wrong-1") + "Invalid password.\r\n" + kEnsurePrompt +
         stars("Current7")},
    {"a failing check counts in ensure", Op::Ensure, 0, "Current7<ENTER>Current7<ENTER>",
     Call::DrvCheckPassword, Ended::Returned, EFI_SUCCESS, 1,
     kEnsurePrompt + stars("Current7") + "Error entering password 0x80000007\r\n" +
         kEnsurePrompt + stars("Current7")},
    {"ensure from 0: five wrong ones halt", Op::Ensure, 0,
     "Wrong-1<ENTER>Wrong-1<ENTER>Wrong-1<ENTER>Wrong-1<ENTER>Wrong-1<ENTER>", Call::Count,
     Ended::Halted, 0, 5,
     kEnsurePrompt + stars("Wrong-1") + "Invalid password.\r\n" + kEnsurePrompt +
         stars("Wrong-1") + "Invalid password.\r\n" + kEnsurePrompt + stars("Wrong-1") +
         "Invalid password.\r\n" + kEnsurePrompt + stars("Wrong-1") + "Invalid password.\r\n" +
         kEnsurePrompt + stars("Wrong-1") + "Invalid password.\r\n" + kExceeded},
    // Enter on an empty line asks the driver nothing and counts nothing.
    {"4 counted, an empty current password is not taken", Op::Change, 4,
     "<ENTER>Current7<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>", Call::Count, Ended::Returned,
     EFI_SUCCESS, 4,
     kCurrentPrompt + stars("Current7") + kNewPrompt + stars("Brand-new9") + kRepeatPrompt +
         stars("Brand-new9") + "Password changed successfully.\r\n"},
    {"4 counted, an empty password for the recovery code is not taken", Op::Reset, 4,
     kCode + "<ENTER><ENTER>Rescue-pw<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>", Call::Count,
     Ended::Returned, EFI_SUCCESS, 4,
     "Object ID: OBJ-0042\r\n" + kCodePrompt + kCode + "\r\n" + kRecoveryPrompt +
         "Rescue-pw\r\nRecovery code checked successfully.\r\n" + kNewPrompt +
         stars("Brand-new9") + kRepeatPrompt + stars("Brand-new9") +
         "Password reset successfully.\r\n"},
    {"4 counted, an empty password in ensure is not taken", Op::Ensure, 4,
     "<ENTER>Current7<ENTER>", Call::Count, Ended::Returned, EFI_SUCCESS, 4,
     kEnsurePrompt + stars("Current7")},
  };
  for (const Case &c : cases) {
    // The count, the keys and the fault are meant for the new machine, so they are set after this.
    fresh();
    password_attempts = c.attempts_before;
    keys().type(c.keys);
    if (c.fault != Call::Count) {
      // Only the first call fails, so in ensure the same password is accepted at the second
      // prompt.
      fw().faults.fail(c.fault, 1, EFI_DEVICE_ERROR);
    }
    EFI_STATUS status;
    EXPECT_EQ(run_op(c.op, &status, c.name), c.ended) << c.name;
    // A halted operation has no status to compare; the variable still holds what run_op() put
    // there.
    if (c.ended == Ended::Returned) {
      EXPECT_EQ(status, c.status) << c.name;
    }
    EXPECT_EQ(password_attempts, c.attempts_after) << c.name;
    EXPECT_EQ(screen(), c.screen) << c.name;
    // No key is left over, so the operation asked for just as much input as the row expects.
    EXPECT_EQ(keys().pending(), 0u) << c.name;
  }
}

TEST_F(PasswordOps, FourFailuresThenAWrongChangeEndsAndTheNextHalts)
{
  password_attempts = 4;   // from the pre-boot prompt
  keys().type("Wrong-1<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  EFI_STATUS status;
  // The same rule as in the table, but across two calls on one machine: the first takes the count
  // from 4 to 5 and returns, the second takes it to 6 and halts.
  EXPECT_EQ(run_op(Op::Change, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_SUCCESS);
  keys().type("Wrong-1<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  EXPECT_EQ(run_op(Op::Change, &status), Ended::Halted);
  EXPECT_EQ(password_attempts, 6);
  // Neither refusal may change the driver's password or fill the cache.
  EXPECT_EQ(drv().password, "Current7");
  EXPECT_EQ(cached(), "");
}

TEST_F(PasswordOps, EscEndsWithAbortedAndChangesNothing)
{
  // The rows press ESC at each prompt of the three operations, twice after a refused entry. The
  // text typed before the ESC matters as well, since run_op() searches the stack for it after the
  // abort.
  struct Case {
    Op op;
    const char *keys;
  } cases[] = {
    {Op::Change, "Current7<ESC>"},
    {Op::Change, "Current7<ENTER>Brand-new9<ESC>"},
    {Op::Change, "Current7<ENTER>Brand-new9<ENTER>Brand-new9<ESC>"},
    {Op::Change, "Current7<ENTER>Brand-new9<ENTER>Current8<ENTER>Brand-new9<ESC>"},
    {Op::Reset, "<ESC>"},
    {Op::Reset, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq<ENTER>Rescue-pw<ESC>"},
    {Op::Reset, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq<ENTER>Rescue-pw<ENTER>"
                "Brand-new9<ESC>"},
    {Op::Reset, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq<ENTER>Rescue-pw<ENTER>"
                "Brand-new9<ENTER>Brand-new9<ESC>"},
    {Op::Ensure, "Current7<ESC>"},
    {Op::Ensure, "Wrong-1<ENTER>Current7<ESC>"},
  };
  for (const Case &c : cases) {
    fresh();
    // Neither 0 nor near the limit, so both a cleared count and a stray increment would show.
    password_attempts = 2;
    keys().type(c.keys);
    EFI_STATUS status;
    EXPECT_EQ(run_op(c.op, &status, c.keys), Ended::Returned) << c.keys;
    EXPECT_EQ(status, EFI_ABORTED) << c.keys;
    EXPECT_EQ(drv().count(Call::DrvChangePassword), 0u) << c.keys;
    EXPECT_EQ(drv().count(Call::DrvResetPassword), 0u) << c.keys;
    EXPECT_EQ(cached(), "") << c.keys;
    // Only the last row enters a wrong password before the ESC, and that attempt stays counted: 2
    // becomes 3. The rfind() call tests for a prefix.
    EXPECT_EQ(password_attempts, std::string(c.keys).rfind("Wrong-1", 0) == 0 ? 3 : 2)
        << c.keys;
    EXPECT_EQ(keys().pending(), 0u) << c.keys;
  }
}

TEST_F(PasswordOps, NoPasswordSetOrItsQueryFailing)
{
  // Having no password is not an error: the operation says so and returns EFI_SUCCESS. When the
  // query itself fails, the driver's status is returned. EFI_DEVICE_ERROR is code 7 with the top
  // bit set, hence 0x80000007.
  struct Case {
    Op op;
    BOOLEAN exists;
    bool query_fails;
    EFI_STATUS status;
    const char *screen;
  } cases[] = {
    {Op::Change, FALSE, false, EFI_SUCCESS,
     "VYR-encrypted partitions not found => password not set.\r\n"},
    {Op::Reset, FALSE, false, EFI_SUCCESS,
     "VYR-encrypted partitions not found => password not set.\r\n"},
    {Op::Change, TRUE, true, EFI_DEVICE_ERROR, "Error: is_password_exist() 0x80000007\r\n"},
    {Op::Reset, TRUE, true, EFI_DEVICE_ERROR, "Error: is_password_exist() 0x80000007\r\n"},
  };
  for (const Case &c : cases) {
    fresh();
    drv().password_exist = c.exists;
    if (c.query_fails) {
      fw().faults.fail(Call::DrvIsPasswordExist, 1, EFI_DEVICE_ERROR);
    }
    EFI_STATUS status;
    // No keys typed: a prompt would end the test.
    EXPECT_EQ(run_op(c.op, &status, c.screen), Ended::Returned) << c.screen;
    EXPECT_EQ(status, c.status) << c.screen;
    EXPECT_EQ(screen(), c.screen);
    // The check for a password comes first, so the driver is not asked for the object ID in these
    // cases.
    EXPECT_EQ(drv().count(Call::DrvGetObjectId), 0u);
  }
}

TEST_F(PasswordOps, ResetWithTheRecoveryCode)
{
  // One below the limit, so a reset that counted or cleared attempts would show at the end.
  password_attempts = 4;
  keys().type(kCode + "<ENTER>Rescue-pw<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  EFI_STATUS status;
  ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(screen(), "Object ID: OBJ-0042\r\n" + kCodePrompt + kCode + "\r\n" +
                          kRecoveryPrompt + "Rescue-pw\r\n" +
                          "Recovery code checked successfully.\r\n" + kNewPrompt +
                          stars("Brand-new9") + kRepeatPrompt + stars("Brand-new9") +
                          "Password reset successfully.\r\n");
  ASSERT_EQ(drv().count(Call::DrvGetObjectId), 1u);
  // The driver is told that 16 bytes are available, which matters for an ID that fills them, as in
  // ObjectIdShownUpToItsEnd.
  EXPECT_EQ(drv().calls_of(Call::DrvGetObjectId)[0]->size, 16u);
  const auto checks = drv().calls_of(Call::DrvCheckRecoveryCode);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]->code, kCode);
  EXPECT_EQ(checks[0]->code_len, 43u);
  EXPECT_EQ(checks[0]->password, "Rescue-pw");
  // The same code and password go to the driver twice: once to be checked before the new password
  // is asked for, and again with the reset itself.
  const auto resets = drv().calls_of(Call::DrvResetPassword);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]->code, kCode);
  EXPECT_EQ(resets[0]->code_len, 43u);
  EXPECT_EQ(resets[0]->password, "Rescue-pw");
  EXPECT_EQ(resets[0]->password_len, 9u);
  EXPECT_EQ(resets[0]->new_password, "Brand-new9");
  EXPECT_EQ(resets[0]->new_len, 10u);
  EXPECT_EQ(drv().password, "Brand-new9");
  EXPECT_EQ(cached(), "Brand-new9");
  EXPECT_EQ(password_attempts, 4);
  // The code stays for the run.
  EXPECT_EQ(recovery_code_len, 44u);
  EXPECT_EQ(std::string(recovery_code), kCode);
}

TEST_F(PasswordOps, ShortRecoveryCodeIsKeptForTheNextTry)
{
  // One character short. The length is checked before the driver is asked, and the text stays with
  // a kept length of 42 + 1 = 43.
  const std::string code42 = kCode.substr(0, 42);
  keys().type(code42 + "<ENTER>");
  EFI_STATUS status;
  ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(screen(), "Object ID: OBJ-0042\r\n" + kCodePrompt + code42 + "\r\n" +
                          "Error: invalid recovery code length\r\n");
  EXPECT_EQ(drv().count(Call::DrvCheckRecoveryCode), 0u);
  EXPECT_EQ(recovery_code_len, 43u);

  // The screen collects the output of both runs, so only what follows this point belongs to the
  // second.
  const size_t before = screen().size();
  // The first q completes the 42 kept characters.
  keys().type("q<ENTER>Rescue-pw<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_SUCCESS);
  // 21 is the object ID line with its line end, and 45 is the full code with its line end: the
  // kept characters are shown again before the typed one.
  EXPECT_EQ(screen().substr(before, 21 + kCodePrompt.size() + 45),
            "Object ID: OBJ-0042\r\n" + kCodePrompt + kCode + "\r\n");
  EXPECT_EQ(drv().password, "Brand-new9");
}

// A character typed after the code came back and then abandoned with ESC
// is not shown the third time: the screen shows the code the driver gets.
TEST_F(PasswordOps, ResumedCodeShowsExactlyTheCodeKept)
{
  const std::string part = kCode.substr(0, 20);
  keys().type(part + "<ENTER>");
  EFI_STATUS status;
  ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned);
  // Q is added behind the kept text and then abandoned; the kept length must stay at 21, which is
  // 20 characters and the NUL.
  keys().type("Q<ESC>");
  ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_ABORTED);
  EXPECT_EQ(recovery_code_len, 21u);

  const size_t before = screen().size();
  // Enter alone submits what was kept. A Q still in the buffer would be shown here, although the
  // length leaves it out.
  keys().type("<ENTER>");
  ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned);
  EXPECT_EQ(screen().substr(before), "Object ID: OBJ-0042\r\n" + kCodePrompt + part + "\r\n" +
                                         "Error: invalid recovery code length\r\n");
  EXPECT_EQ(recovery_code_len, 21u);
}

TEST_F(PasswordOps, WrongRecoveryCodeOrPasswordIsNotCounted)
{
  password_attempts = 4;
  std::string wrong_code = kCode;
  // The length is unchanged, so the code passes the length check and it is the driver that refuses
  // it.
  wrong_code.back() = 'X';
  keys().type(wrong_code + "<ENTER>Rescue-pw<ENTER>");
  // Backspace removes the wrong last character of the kept code and q makes it right, which leaves
  // only the password wrong.
  keys().type("<BS>q<ENTER>Wrong-pw<ENTER>");
  // The code needs no more typing, as Enter accepts the kept one. One run with the wrong code, one
  // with the corrected code and these five make seven.
  for (int i = 0; i < 5; i++) {
    keys().type("<ENTER>Wrong-pw<ENTER>");
  }
  // The keys of the seven runs were queued in advance; each run ends after its refusal and leaves
  // the rest for the next one.
  for (int i = 0; i < 7; i++) {
    EFI_STATUS status;
    ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned) << i;
    EXPECT_EQ(status, EFI_SUCCESS) << i;
  }
  const std::string error = "Error: invalid recovery code or password.\r\n";
  size_t errors = 0;
  for (size_t at = screen().find(error); at != std::string::npos;
       at = screen().find(error, at + 1)) {
    errors++;
  }
  EXPECT_EQ(errors, 7u);
  // Starting from 4, seven counted refusals would have gone past the limit of five.
  EXPECT_EQ(password_attempts, 4);
  const auto checks = drv().calls_of(Call::DrvCheckRecoveryCode);
  ASSERT_EQ(checks.size(), 7u);
  EXPECT_EQ(checks[0]->code, wrong_code);
  EXPECT_EQ(checks[1]->code, kCode);
  EXPECT_EQ(checks[1]->password, "Wrong-pw");

  // The corrected code is still kept after the refusals, so the right password is enough to go on.
  keys().type("<ENTER>Rescue-pw<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  EFI_STATUS status;
  ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned);
  EXPECT_EQ(drv().password, "Brand-new9");
}

TEST_F(PasswordOps, ObjectIdShownUpToItsEnd)
{
  // An ID needs no NUL: 16 characters fill the 16 bytes offered, so printing must stop at the
  // size, or at an earlier NUL as in the second row. That row gives its length, 5, because a
  // string built from the literal alone would end at AB.
  struct Case {
    std::string id;
    bool fails;
    EFI_STATUS status;
    std::string screen;
  } cases[] = {
    {"0123456789ABCDEF", false, EFI_ABORTED,
     "Object ID: 0123456789ABCDEF\r\n" + kCodePrompt + "\r\n"},
    {std::string("AB\0CD", 5), false, EFI_ABORTED, "Object ID: AB\r\n" + kCodePrompt + "\r\n"},
    {"", false, EFI_ABORTED, "Object ID: \r\n" + kCodePrompt + "\r\n"},
    {"OBJ-0042", true, EFI_DEVICE_ERROR, "Error: get_object_id() 0x80000007\r\n"},
  };
  for (const Case &c : cases) {
    fresh();
    drv().object_id = c.id;
    if (c.fails) {
      // No key is typed for this row, as the operation must end before its first prompt.
      fw().faults.fail(Call::DrvGetObjectId, 1, EFI_DEVICE_ERROR);
    } else {
      keys().type("<ESC>");
    }
    EFI_STATUS status;
    EXPECT_EQ(run_op(Op::Reset, &status), Ended::Returned);
    EXPECT_EQ(status, c.status) << c.screen;
    EXPECT_EQ(screen(), c.screen);
  }
}

TEST_F(PasswordOps, FailedResetIsReportedAndEndsTheOperation)
{
  // The check of the recovery code still passes; only the last step fails.
  fw().faults.fail(Call::DrvResetPassword, 1, EFI_DEVICE_ERROR);
  keys().type(kCode + "<ENTER>Rescue-pw<ENTER>Brand-new9<ENTER>Brand-new9<ENTER>");
  EFI_STATUS status;
  ASSERT_EQ(run_op(Op::Reset, &status), Ended::Returned);
  // The failure is reported on the screen and not in the status.
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(screen(), "Object ID: OBJ-0042\r\n" + kCodePrompt + kCode + "\r\n" +
                          kRecoveryPrompt + "Rescue-pw\r\n" +
                          "Recovery code checked successfully.\r\n" + kNewPrompt +
                          stars("Brand-new9") + kRepeatPrompt + stars("Brand-new9") +
                          "Error: reset_password() 0x80000007\r\n");
  // The new password may be cached only after the driver has taken it.
  EXPECT_EQ(cached(), "");
  EXPECT_EQ(drv().password, "Current7");
  EXPECT_EQ(password_attempts, 0);
}

TEST_F(PasswordOps, EnsureAsksOnlyWhenNeeded)
{
  // Both rows start with five attempts, at which ensure would halt before prompting. That they
  // return quietly shows that both reasons not to ask are looked at before the limit.
  struct Case {
    const char *name;
    BOOLEAN required;
    const char *cached;
    INT32 attempts;
  } cases[] = {
    {"not required", FALSE, "", 5},
    {"already cached", TRUE, "Current7", 5},
  };
  for (const Case &c : cases) {
    fresh();
    drv().password_required = c.required;
    // The length is set together with the bytes and leaves out the NUL; for the empty text it is 0
    // and nothing is copied.
    cached_password_len = static_cast<UINT32>(std::strlen(c.cached));
    std::memcpy(cached_password, c.cached, cached_password_len);
    password_attempts = c.attempts;
    EFI_STATUS status;
    EXPECT_EQ(run_op(Op::Ensure, &status), Ended::Returned) << c.name;
    EXPECT_EQ(status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(screen(), "") << c.name;
    EXPECT_EQ(drv().count(Call::DrvCheckPassword), 0u) << c.name;
  }

  fresh();
  // When the query fails, the operation does not assume an answer and does not prompt; it returns
  // the driver's status.
  fw().faults.fail(Call::DrvIsPasswordRequired, 1, EFI_DEVICE_ERROR);
  EFI_STATUS status;
  EXPECT_EQ(run_op(Op::Ensure, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(screen(), "Error: is_password_required() 0x80000007\r\n");
}

TEST_F(PasswordOps, EnsureCachesTheAcceptedPassword)
{
  keys().type("Current7<ENTER>");
  EFI_STATUS status;
  ASSERT_EQ(run_op(Op::Ensure, &status), Ended::Returned);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(screen(), kEnsurePrompt + stars("Current7"));
  // Filled from the entry the driver accepted; a cached password is what lets a later ensure
  // return without asking.
  EXPECT_EQ(cached(), "Current7");
  const auto checks = drv().calls_of(Call::DrvCheckPassword);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]->password, "Current7");
  EXPECT_EQ(checks[0]->password_len, 8u);
}
