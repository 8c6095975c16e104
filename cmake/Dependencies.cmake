# Every outside library, found once, as an imported target a package links by name.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)   # OpenSSL::Crypto
find_package(ZLIB REQUIRED)      # ZLIB::ZLIB
find_package(Protobuf REQUIRED)  # module mode: protobuf::libprotobuf, protobuf_generate
find_package(CURL REQUIRED)      # CURL::libcurl
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(pugixml REQUIRED)
find_package(date CONFIG REQUIRED)

# cpp-httplib is a compiled library in Debian; its -D flags must match the library's build.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(NETSNMP REQUIRED IMPORTED_TARGET netsnmp)
# The service's HTTP server: event-driven, so open connections cost no thread each.
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

# Proton's pkg-config file names core libraries that have no development symlink:
# link the C++ library and the versioned core and proactor files directly.
find_library(PROTON_CPP_LIB NAMES qpid-proton-cpp REQUIRED)
find_library(PROTON_CORE_LIB NAMES libqpid-proton-core.so.10 qpid-proton-core REQUIRED)
find_library(PROTON_PROACTOR_LIB NAMES libqpid-proton-proactor.so.1 qpid-proton-proactor REQUIRED)
add_library(quarion_proton INTERFACE)
target_link_libraries(quarion_proton INTERFACE ${PROTON_CPP_LIB} ${PROTON_CORE_LIB} ${PROTON_PROACTOR_LIB})
