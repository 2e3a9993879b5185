# Dates and times: Howard Hinnant's date/tz, built by Debian against the
# system zoneinfo (USE_OS_TZDB, which the imported target carries). Only
# brantle-core/common/time_text.cpp includes it, so it stays private.
find_package(Threads REQUIRED)
find_package(date REQUIRED CONFIG)
target_link_libraries(brantle-core PRIVATE date::date-tz)
