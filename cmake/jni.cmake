# The JNI headers of the installed JDK, for the two libraries that a Java virtual machine
# loads. Without JAVA_HOME, the JDK is the one the installed javac belongs to.
if(NOT DEFINED ENV{JAVA_HOME} AND NOT JAVA_HOME)
  find_program(QOR_JAVAC_PATH javac)
  if(QOR_JAVAC_PATH)
    get_filename_component(javac_real ${QOR_JAVAC_PATH} REALPATH)
    get_filename_component(jdk_bin ${javac_real} DIRECTORY)
    get_filename_component(JAVA_HOME ${jdk_bin} DIRECTORY)
  endif()
endif()
# Only the headers: a JNI library never links the virtual machine itself.
find_package(JNI REQUIRED COMPONENTS JVM)
find_package(Java REQUIRED COMPONENTS Development Runtime)

# qor_jni_library(<target> DEPS <targets...>): the folder's sources as a JNI library in
# stage/bin. The static runtime it links stays private to it, so two JNI libraries in one
# virtual machine never share (or interpose) each other's copies.
function(qor_jni_library target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  qor_library(${target} SHARED DEPS ${A_DEPS})
  target_include_directories(${target} PRIVATE ${JNI_INCLUDE_DIRS})
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  # A missing symbol shows at build time, not at System.loadLibrary. Sanitized libraries
  # leave the sanitizer's runtime to the process that loads them.
  if(NOT QOR_SANITIZE AND NOT QOR_TSAN)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
