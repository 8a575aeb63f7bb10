# plx_layer(NAME [LOWER...]): the library plx_NAME from src/NAME/*.cpp, linking
# the layers LOWER publicly. Its include root (PLX_LAYER_ROOT_NAME, made in the
# build tree) holds links to src/NAME and to every layer below it, so that
# "NAME/x.h" and "lower/y.h" resolve and a folder above NAME does not.
set(PLX_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

function(plx_layer name)
    set(below "")
    foreach(lower IN LISTS ARGN)
        list(APPEND below ${lower} ${PLX_LAYER_BELOW_${lower}})
    endforeach()
    list(REMOVE_DUPLICATES below)
    set(PLX_LAYER_BELOW_${name} ${below} PARENT_SCOPE)
    # "name:below1,below2" for the layers' test.
    string(REPLACE ";" "," belowText "${below}")
    set(PLX_LAYERS ${PLX_LAYERS} "${name}:${belowText}" PARENT_SCOPE)

    set(root ${PLX_LAYERS_DIR}/${name})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    foreach(folder IN LISTS below ITEMS ${name})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
    endforeach()
    set(PLX_LAYER_ROOT_${name} ${root} PARENT_SCOPE)

    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/${name}/main.cpp)
    add_library(plx_${name} STATIC ${sources})
    target_include_directories(plx_${name} PRIVATE ${root})
    foreach(lower IN LISTS ARGN)
        target_link_libraries(plx_${name} PUBLIC plx_${lower})
    endforeach()
endfunction()
