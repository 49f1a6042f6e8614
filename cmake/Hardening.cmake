# Debian's hardening of compiled programs, the flags dpkg-buildflags gives a package built with
# hardening=+all on Debian 12 (the compiler already makes position-independent executables):
# stack protector, checked string and memory functions, format-string checks, and relocations
# resolved at start and then read-only. _FORTIFY_SOURCE needs the optimiser, so a Debug build goes
# without it. Included by the directories whose programs the package ships (src, and the same
# program under a higher version of tests/packaging).
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro -Wl,-z,now)
