# vexa_file_version(<target> MAJOR MINOR BUILD REVISION): records the
# four-part file version of a library (see compat/posix/version.h).
# Filled in with the file-version reader.
function(vexa_file_version target major minor build revision)
endfunction()
