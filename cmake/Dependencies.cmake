# Every outside library, found once, as an imported target a package links by name.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)   # OpenSSL::Crypto
find_package(ZLIB REQUIRED)      # ZLIB::ZLIB
# Protocol Buffers (quarion_protobuf), yaml-cpp (quarion_yaml_cpp) and pugixml (pugixml::static)
# come from their static archives: only the code that the service calls is linked in, and the
# loader binds none of their symbols at start-up (the service holds about 1 MB less resident
# memory at rest than with the shared libraries). Protobuf's ABI changes with every release anyway.
find_package(Protobuf REQUIRED)  # module mode: protobuf_generate, and the include directories
find_library(PROTOBUF_ARCHIVE NAMES libprotobuf.a REQUIRED)
add_library(quarion_protobuf INTERFACE)
target_link_libraries(quarion_protobuf INTERFACE ${PROTOBUF_ARCHIVE} Threads::Threads)
target_include_directories(quarion_protobuf INTERFACE $<TARGET_PROPERTY:protobuf::libprotobuf,INTERFACE_INCLUDE_DIRECTORIES>)
find_package(CURL REQUIRED)      # headers only: the REST client loads libcurl on first use
find_package(yaml-cpp REQUIRED)  # its include directories; quarion_yaml_cpp links the archive
find_library(YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
add_library(quarion_yaml_cpp INTERFACE)
target_link_libraries(quarion_yaml_cpp INTERFACE ${YAML_CPP_ARCHIVE})
target_include_directories(quarion_yaml_cpp INTERFACE $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
find_package(nlohmann_json REQUIRED)
find_package(pugixml REQUIRED)   # pugixml::static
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
