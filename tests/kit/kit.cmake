# plxtestkit: what the tests, the benchmarks and the fuzz targets share, without
# any test framework: the daemon runner and the protocol test client. Included by every folder that
# uses it; the first one defines the library. Its include root holds only
# the kit, as "kit/x.h", so that a benchmark cannot reach the gtest fixtures.
if(NOT TARGET plxtestkit)
    set(PLX_KIT_ROOT ${CMAKE_BINARY_DIR}/kit-include)
    file(REMOVE_RECURSE ${PLX_KIT_ROOT})
    file(MAKE_DIRECTORY ${PLX_KIT_ROOT})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/tests/kit ${PLX_KIT_ROOT}/kit SYMBOLIC)
    file(GLOB PLX_KIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kit/*.cpp)
    add_library(plxtestkit STATIC ${PLX_KIT_SOURCES})
    target_include_directories(plxtestkit PUBLIC ${PLX_KIT_ROOT})
    # The test client speaks the protocol with the daemon's own codecs.
    target_include_directories(plxtestkit PRIVATE ${PLX_LAYER_ROOT_protocol})
    target_link_libraries(plxtestkit PUBLIC Threads::Threads plx_protocol)
endif()
