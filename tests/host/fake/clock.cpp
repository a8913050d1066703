// The real-time clock: a calendar time at virtual time 0 that runs on with
// virtual time, which each read of the clock advances.
#include "fake/fake_services.h"

namespace fake {

namespace {

// Counts the days from 1 January 1970 in years that start in March, which puts the leap day at the
// end of a year. 20 December 2026 gives era 5, yoe 26, doy 275 + 19 = 294 and doe 9790, so the
// result is 730485 + 9790 - 719468 = 20807.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: 20807 gives doe 9790, yoe 26, doy 294 and mp 9, which is 20
// December 2026. January and February (mp 10 and 11) end the March-based year, so they get the
// next calendar year.
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool is_calendar_time(const EFI_TIME &t)
{
  return t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= 31 && t.Hour < 24 &&
         t.Minute < 60 && t.Second < 60;
}

EFI_STATUS EFIAPI fake_get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities)
{
  EFI_STATUS status;
  if (enter_call(Call::GetTime, &status)) {
    return status;
  }
  if (time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Clock &clock = fw().clock;
  *time = clock.current();
  if (capabilities != nullptr) {
    // One tick a second; UEFI counts accuracy in millionths of a part per million, so this is 50
    // ppm.
    capabilities->Resolution = 1;
    capabilities->Accuracy = 50000000;
    capabilities->SetsToZero = FALSE;
  }
  // A driver's time stamps do not move the program's clock.
  if (fw().driver_depth == 0) {
    // Moved after *time was filled, so a read reports the time before its own advance.
    clock.now_us += clock.advance_per_read_us;
  }
  return EFI_SUCCESS;
}

}  // namespace

void Clock::set(UINT16 year, UINT8 month, UINT8 day, UINT8 hour, UINT8 minute, UINT8 second,
                INT16 time_zone)
{
  base = {};
  base.Year = year;
  base.Month = month;
  base.Day = day;
  base.Hour = hour;
  base.Minute = minute;
  base.Second = second;
  base.TimeZone = time_zone;
  // The base is the time at virtual time 0, so setting it starts virtual time over. The due times
  // of scripted keys are compared with this same counter.
  now_us = 0;
}

EFI_TIME Clock::current() const
{
  // Times outside the calendar are reported exactly as set.
  if (!is_calendar_time(base) || now_us < 1000000) {
    return base;
  }
  const int64_t start = days_from_civil(base.Year, base.Month, base.Day) * 86400 +
                        base.Hour * 3600 + base.Minute * 60 + base.Second;
  const int64_t t = start + static_cast<int64_t>(now_us / 1000000);
  int64_t days = t / 86400;
  int64_t rest = t % 86400;
  // Division rounds toward zero, so a time before 1970 needs a borrow: t = -1 gives day 0 and rest
  // -1, which become day -1 and 86399, that is 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  // Starts from the base to keep its time zone and the other fields that passing time does not
  // change.
  EFI_TIME out = base;
  out.Year = static_cast<UINT16>(y);
  out.Month = static_cast<UINT8>(m);
  out.Day = static_cast<UINT8>(d);
  out.Hour = static_cast<UINT8>(rest / 3600);
  out.Minute = static_cast<UINT8>(rest / 60 % 60);
  out.Second = static_cast<UINT8>(rest % 60);
  return out;
}

void install_clock_services(Firmware &f)
{
  // OVMF's clock, like most PCs' until something sets a zone, has none.
  f.clock.set(2026, 12, 20, 12, 0, 0, EFI_UNSPECIFIED_TIMEZONE);
  f.runtime_services.GetTime = fake_get_time;
}

}  // namespace fake
