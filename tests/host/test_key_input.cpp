// Key strokes, the pause for any key and the timed wait.
#include "fake/firmware_test.h"

#include "ui/key_input.h"

using fake::Call;

// Runs the key functions against scripted keys, a simulated clock and injected firmware failures,
// then checks the status, the key, the screen and how often the firmware was called. Keys are
// queued with an optional time in seconds, and a fault names the ordinal of the call that is to
// fail, so both must be set before the function under test runs. Loops begin each case with
// fresh_machine(), because keys, clock, faults and call counts must not carry over from the case
// before.
class KeyInput : public FirmwareTest {};

TEST_F(KeyInput, ReadKeyReturnsTheNextKeyAndPrintsNothing)
{
  keys().type("a<F5>");
  EFI_INPUT_KEY key;
  ASSERT_EQ(read_key(&key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, 'a');
  ASSERT_EQ(read_key(&key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_F5);
  EXPECT_EQ(screen(), "");
  // The Ex interface is looked up on every call, never cached.
  EXPECT_EQ(fw().faults.count(Call::HandleProtocol), 2u);
}

TEST_F(KeyInput, ReadKeyWaitsAgainWhenTheKeyWasNotReady)
{
  // Each <NOTREADY> costs one wait that yields no key, so z arrives only with the third wait.
  keys().type("<NOTREADY><NOTREADY>z");
  EFI_INPUT_KEY key;
  ASSERT_EQ(read_key(&key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, 'z');
  EXPECT_EQ(fw().faults.count(Call::WaitForEvent), 3u);
}

TEST_F(KeyInput, ReadKeyReturnsTheFirstFirmwareFailure)
{
  struct Case {
    Call call;
    EFI_STATUS status;
  } cases[] = {
    {Call::HandleProtocol, EFI_UNSUPPORTED},
    {Call::WaitForEvent, EFI_INVALID_PARAMETER},
    {Call::ConInReadKeyStroke, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    fresh_machine();
    keys().type("a");
    fw().faults.fail(c.call, 1, c.status);
    EFI_INPUT_KEY key;
    EXPECT_EQ(read_key(&key), c.status) << fake::call_name(c.call);
  }
}

TEST_F(KeyInput, PollKeyReadsOnlyAKeyThatIsWaiting)
{
  EFI_INPUT_KEY key;
  keys().type("q", 2.0);
  EXPECT_EQ(poll_key(&key), EFI_NOT_READY);
  // q is due at 2 s, so moving the clock to 2000000 us makes it readable without any waiting.
  fw().clock.now_us = 2000000;
  ASSERT_EQ(poll_key(&key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, 'q');
  EXPECT_EQ(poll_key(&key), EFI_NOT_READY);

  // Faults are numbered by the calls made so far on this machine, so count + 1 picks the very next
  // one.
  fw().faults.fail(Call::HandleProtocol, fw().faults.count(Call::HandleProtocol) + 1,
                   EFI_UNSUPPORTED);
  EXPECT_EQ(poll_key(&key), EFI_UNSUPPORTED);
  keys().type("r", 2.0);
  fw().faults.fail(Call::ConInReadKeyStroke, fw().faults.count(Call::ConInReadKeyStroke) + 1,
                   EFI_DEVICE_ERROR);
  EXPECT_EQ(poll_key(&key), EFI_DEVICE_ERROR);
}

TEST_F(KeyInput, WaitAnyKeyTakesAnyOneKey)
{
  for (const char *k : {"<ESC>", "<UP>", "<F10>", "x", "<ENTER>"}) {
    fresh_machine();
    // The extra y must still be queued afterwards, which shows that exactly one key was taken.
    keys().type(std::string(k) + "y");
    EXPECT_EQ(wait_any_key(), EFI_SUCCESS) << k;
    EXPECT_EQ(screen(), "Press any key to continue..\r\n") << k;
    EXPECT_EQ(keys().pending(), 1u) << k;
  }
}

TEST_F(KeyInput, WaitSecondsTakesAKeyAlreadyWaitingAtOnce)
{
  keys().type("k");
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(wait_seconds_or_key(5, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, 'k');
  EXPECT_EQ(fw().faults.count(Call::GetTime), 2u);
  EXPECT_EQ(screen(), "");
}

TEST_F(KeyInput, WaitSecondsEndsEarlyOnAKey)
{
  keys().type("<ESC>", 2.5);
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(wait_seconds_or_key(5, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_ESC);
  EXPECT_GE(fw().clock.now_us, 2500000u);
  EXPECT_LT(fw().clock.now_us, 2600000u);
}

TEST_F(KeyInput, WaitSecondsTimesOutWithinTheClocksResolution)
{
  // The clock counts whole seconds: a wait of 5 lasts between 4 and 5
  // seconds, depending on where in the current second it began.
  for (uint64_t start_us : {0u, 300000u, 999000u}) {
    fresh_machine();
    fw().clock.now_us = start_us;
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(wait_seconds_or_key(5, &key), EFI_TIMEOUT);
    // The wait ends once the seconds count has advanced by 5: begun at 999000 us it lasts about
    // 4.001 s, begun at 0 the full 5 s. The upper bound leaves 1 ms for overshoot.
    const uint64_t waited = fw().clock.now_us - start_us;
    EXPECT_GT(waited, 4000000u) << start_us;
    EXPECT_LE(waited, 5001000u) << start_us;
    EXPECT_EQ(fw().faults.count(Call::ConInReadKeyStroke), 0u);
  }
}

TEST_F(KeyInput, WaitSecondsStopsAtTheFirstClockFailure)
{
  for (uint64_t nth : {1u, 2u, 50u}) {
    fresh_machine();
    fw().faults.fail(Call::GetTime, nth, EFI_DEVICE_ERROR);
    EFI_INPUT_KEY key = {};
    // The clock's EFI_DEVICE_ERROR comes out as EFI_INVALID_PARAMETER, whereas the failed protocol
    // lookup below is returned unchanged.
    EXPECT_EQ(wait_seconds_or_key(5, &key), EFI_INVALID_PARAMETER) << nth;
    EXPECT_EQ(fw().faults.count(Call::GetTime), nth);
  }
  fresh_machine();
  fw().faults.fail(Call::HandleProtocol, 1, EFI_UNSUPPORTED);
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(wait_seconds_or_key(5, &key), EFI_UNSUPPORTED);
  EXPECT_EQ(fw().faults.count(Call::GetTime), 0u);
}

TEST_F(KeyInput, WaitSecondsGoesOnWhenAKeyCannotBeRead)
{
  keys().type("k");
  // Unlike read_key, the timed wait survives a failed read: k stays queued and the second read
  // delivers it.
  fw().faults.fail(Call::ConInReadKeyStroke, 1, EFI_DEVICE_ERROR);
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(wait_seconds_or_key(5, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, 'k');
  EXPECT_EQ(fw().faults.count(Call::ConInReadKeyStroke), 2u);
}
