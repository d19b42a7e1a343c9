# Recordings and plots: firmware variables are found through the image's DWARF information
# (libdw), pictures are drawn by PLplot (its svg and cairo drivers).
find_library(LIBDW_RECORDING dw REQUIRED)
find_path(PLPLOT_INCLUDE plplot.h PATH_SUFFIXES plplot REQUIRED)
find_library(LIBPLPLOT plplot REQUIRED)
target_include_directories(sim PRIVATE ${PLPLOT_INCLUDE})
target_link_libraries(sim PUBLIC ${LIBDW_RECORDING} ${LIBPLPLOT})
