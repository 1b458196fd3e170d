# cmake -DRES=file.res -DOUT=file.cpp -DNAME=name -P ResToCpp.cmake
# Writes a C++ source holding the bytes of a compiled .res file and
# registering them with the simulated dialog manager when the program starts.
file(READ ${RES} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 16 bytes a line (CMake's expressions have no {n} repetition).
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUT}.tmp
"// Generated from ${NAME}.res by cmake/ResToCpp.cmake; do not edit.
#include \"ui/resources.h\"

namespace {

alignas(4) const unsigned char kResources[${size}] = {
    ${bytes}
};

[[maybe_unused]] const bool kRegistered = sim::ui::register_resources(kResources, sizeof kResources, \"${NAME}\");

}  // namespace
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
