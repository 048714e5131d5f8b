# cmake -DDIR=<folder with package-lock.json> -DNPM=<npm or empty> -DSTAMP=<file> -P npm_ci.cmake
#
# Brings DIR/node_modules to what DIR/package-lock.json pins: when every package
# the lock names is already there at its version, nothing runs, so a build with
# its node_modules in place needs no network; otherwise `npm ci` installs them.
file(READ "${DIR}/package-lock.json" lock)
string(JSON count LENGTH "${lock}" packages)
set(missing "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON path MEMBER "${lock}" packages ${i})
  if(path STREQUAL "")
    continue()
  endif()
  string(JSON wanted GET "${lock}" packages "${path}" version)
  set(have "")
  if(EXISTS "${DIR}/${path}/package.json")
    file(READ "${DIR}/${path}/package.json" manifest)
    string(JSON have ERROR_VARIABLE ignored GET "${manifest}" version)
  endif()
  if(NOT have STREQUAL wanted)
    list(APPEND missing "${path}@${wanted}")
  endif()
endforeach()

if(missing)
  if(NOT NPM)
    message(FATAL_ERROR "${DIR}: ${missing} not installed and no npm to install it "
                        "(apt-get install npm, or run `npm ci` there)")
  endif()
  message(STATUS "npm ci in ${DIR}: ${missing}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${DIR}" COMMAND_ERROR_IS_FATAL ANY)
endif()
file(TOUCH "${STAMP}")
