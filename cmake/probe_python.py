# Prints "<tag>;<include dir>;<extension suffix>" for the interpreter that runs it.
import sys
import sysconfig

print("cp%d%d;%s;%s" % (sys.version_info[0], sys.version_info[1],
                        sysconfig.get_paths()["include"],
                        sysconfig.get_config_var("EXT_SUFFIX")), end="")
