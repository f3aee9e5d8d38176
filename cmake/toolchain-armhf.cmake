# Debian's arm-linux-gnueabihf cross compiler, tuned for the board's Cortex-A15
# (NEON, hard float). Libraries come from Debian's multiarch armhf packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(TP_ARMHF_CPU_FLAGS "-mcpu=cortex-a15 -mfpu=neon-vfpv4 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${TP_ARMHF_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TP_ARMHF_CPU_FLAGS}")

# Multiarch: armhf headers live in /usr/include, libraries in
# /usr/lib/arm-linux-gnueabihf; host programs must never be picked up as target ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

find_program(TP_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${TP_QEMU_ARM};-L;/usr/arm-linux-gnueabihf")
