@echo off
rem install.cmd [FOLDER]: copies zel-tun-helper.exe, zel-tun-ctl.exe and the
rem brand sidecar (when there is one), and upgrade.cmd and uninstall.cmd for
rem later, from beside this script into FOLDER
rem (default %ProgramFiles%\ZEL TUN Helper), checks the copies against
rem their sources, installs the copied helper as the service and waits until
rem it answers ping. Run as administrator. A distribution tool runs this from
rem a cache that it deletes later and that others may be able to write:
rem nothing there is run, only copied. Run again with the same files (the
rem service registered with FOLDER's helper) it changes nothing and exits 0.
rem   ZEL_WAIT_SECONDS   how long to wait for the helper (default 60)
rem Exit 0: installed (or already) and answering. Otherwise one line on
rem standard error:
rem   2 no program beside this script, a copy failed or differs from its source
rem   3 already installed with other files or elsewhere (upgrade.cmd, uninstall.cmd)
rem   4 --install failed   5 no answer (installation removed again)
rem   8 the brand sidecar cannot be read   9 its serviceName is not a plain name
rem Each run's outcome is appended to %ProgramData%\ZEL TUN Helper\deploy.log
rem and written to the Application log (source zel-tun-helper-deploy).
setlocal EnableExtensions DisableDelayedExpansion
set "SCRIPT=install.cmd"
set "HERE=%~dp0"
set "FROM=%HERE:~0,-1%"
if not defined ZEL_WAIT_SECONDS set "ZEL_WAIT_SECONDS=60"
rem The 64-bit program folder, also from a 32-bit agent's cmd.
set "PROGRAMS=%ProgramW6432%"
if not defined PROGRAMS set "PROGRAMS=%ProgramFiles%"
set "TARGET=%PROGRAMS%\ZEL TUN Helper"
if not "%~1"=="" set "TARGET=%~f1"
if "%TARGET:~-1%"=="\" set "TARGET=%TARGET:~0,-1%"
set "SERVICE="
set "IMAGE="
set "NAMESDIR=%TARGET%"

if not exist "%FROM%\zel-tun-helper.exe" goto no_program
if /i "%FROM%"=="%TARGET%" goto copied
if not exist "%TARGET%\zel-tun-helper.exe" goto copy
call :same_files
if errorlevel 1 goto installed_files_differ
goto copied

:installed_files_differ
rem Other files in FOLDER: replaced only when no service runs them.
call :service_name
if errorlevel 1 goto copy
sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto copy
call :image_of_service
goto installed_already

:copy
if not exist "%TARGET%\" mkdir "%TARGET%" >nul 2>&1
copy /y "%FROM%\zel-tun-helper.exe" "%TARGET%\zel-tun-helper.exe" >nul 2>&1
if errorlevel 1 goto copy_failed
copy /y "%FROM%\zel-tun-ctl.exe" "%TARGET%\zel-tun-ctl.exe" >nul 2>&1
if errorlevel 1 goto copy_failed
if exist "%FROM%\zel-tun-helper.brand.json" goto copy_sidecar
rem No sidecar here: none in FOLDER either, or it would name another brand.
if exist "%TARGET%\zel-tun-helper.brand.json" del /f /q "%TARGET%\zel-tun-helper.brand.json" >nul 2>&1
goto verify
:copy_sidecar
copy /y "%FROM%\zel-tun-helper.brand.json" "%TARGET%\zel-tun-helper.brand.json" >nul 2>&1
if errorlevel 1 goto copy_failed
:verify
rem The scripts that upgrade and remove it, beside the installed helper.
copy /y "%FROM%\upgrade.cmd" "%TARGET%\upgrade.cmd" >nul 2>&1
copy /y "%FROM%\uninstall.cmd" "%TARGET%\uninstall.cmd" >nul 2>&1
rem What is installed is what was copied: from here on only the copies count.
call :same_files
if errorlevel 1 goto copies_differ

:copied
call :service_name
if errorlevel 8 goto name_failed
sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto install
rem Registered already: nothing to do when it is this very helper.
call :image_of_service
if /i not "%IMAGE%"=="%TARGET%\zel-tun-helper.exe" goto installed_already
"%TARGET%\zel-tun-ctl.exe" wait --timeout %ZEL_WAIT_SECONDS%000 >nul 2>&1
if errorlevel 1 goto no_answer_installed
set "CODE=0"
set "LINE=service %SERVICE% already installed from %TARGET% with these files; nothing changed"
goto done

:install
"%TARGET%\zel-tun-helper.exe" --install
if errorlevel 1 goto install_failed
"%TARGET%\zel-tun-ctl.exe" wait --timeout %ZEL_WAIT_SECONDS%000 >nul 2>&1
if errorlevel 1 goto no_answer
set "CODE=0"
set "LINE=service %SERVICE% installed and answering"
goto done

:no_program
set "CODE=2"
set "LINE=no zel-tun-helper.exe beside this script in %FROM%"
goto done
:copy_failed
set "CODE=2"
set "LINE=could not copy the programs from %FROM% into %TARGET%"
goto done
:copies_differ
set "CODE=2"
set "LINE=the copies in %TARGET% differ from their sources in %FROM%: something changed them meanwhile"
goto done
:installed_already
set "CODE=3"
set "LINE=service %SERVICE% is already installed: run upgrade.cmd to replace the program, or uninstall.cmd first (it runs %IMAGE%)"
goto done
:no_answer_installed
set "CODE=5"
set "LINE=service %SERVICE% is installed from %TARGET% with these files but did not answer ping within %ZEL_WAIT_SECONDS% s: see its log (zel-tun-ctl logs)"
goto done
:install_failed
set "CODE=4"
set "LINE=zel-tun-helper.exe --install failed, see the error above"
goto done
:no_answer
rem Nothing half-made is left: a second run starts from scratch.
"%TARGET%\zel-tun-helper.exe" --uninstall >nul 2>&1
set "CODE=5"
set "LINE=the helper did not answer ping within %ZEL_WAIT_SECONDS% s and was uninstalled again: see its log (zel-tun-ctl logs)"
goto done
:name_failed
if errorlevel 9 goto bad_name
set "CODE=8"
set "LINE=the brand sidecar in %TARGET% cannot be read, so the service's name is unknown: see zel-tun-ctl brand there"
goto done
:bad_name
set "CODE=9"
set "LINE=the brand sidecar's serviceName is not a plain name (letters, digits, _ . -): nothing installed"
goto done

rem Subroutines take no arguments: a path given to `call` would be expanded
rem a second time, and a % in it would change the command.

rem :same_files: errorlevel 0 when FOLDER holds the programs and sidecar of
rem this script's folder, byte for byte, and no sidecar when there is none.
:same_files
set "FILE=zel-tun-helper.exe"
call :same_file
if errorlevel 1 exit /b 1
set "FILE=zel-tun-ctl.exe"
call :same_file
if errorlevel 1 exit /b 1
if not exist "%FROM%\zel-tun-helper.brand.json" if exist "%TARGET%\zel-tun-helper.brand.json" exit /b 1
if not exist "%FROM%\zel-tun-helper.brand.json" exit /b 0
set "FILE=zel-tun-helper.brand.json"
call :same_file
exit /b

rem :same_file: errorlevel 0 when FILE in TARGET is FILE in FROM, byte for
rem byte. The sizes first: Wine's fc compares nothing.
:same_file
if not exist "%TARGET%\%FILE%" exit /b 1
for %%a in ("%FROM%\%FILE%") do set "SIZE_FROM=%%~za"
for %%a in ("%TARGET%\%FILE%") do set "SIZE_TO=%%~za"
if not "%SIZE_FROM%"=="%SIZE_TO%" exit /b 1
fc /b "%FROM%\%FILE%" "%TARGET%\%FILE%" >nul 2>&1
if errorlevel 1 exit /b 1
exit /b 0

rem :service_name: SERVICE as the client in NAMESDIR takes it from the sidecar
rem there (zel-tun-ctl brand). errorlevel 8 when it cannot be read, 9 when the
rem name holds anything but letters, digits, _ . - (it is quoted into
rem commands below).
:service_name
set "SERVICE="
set "NAMES=%NAMESDIR%\brand-names.tmp"
"%NAMESDIR%\zel-tun-ctl.exe" brand >"%NAMES%" 2>nul
if errorlevel 1 goto names_unread
for /f "usebackq tokens=1,* delims==" %%a in ("%NAMES%") do if "%%a"=="serviceName" set "SERVICE=%%b"
del /f /q "%NAMES%" >nul 2>&1
if not defined SERVICE exit /b 8
rem Every allowed character taken out, one at a time (a line each: a line's
rem %% expansions happen when it is read), leaves the marker alone. Quotes
rem become * first, so that no expansion below can end a quoted text.
set "CHECK=#%SERVICE:"=*%"
set "CHECK=%CHECK:a=%"
set "CHECK=%CHECK:b=%"
set "CHECK=%CHECK:c=%"
set "CHECK=%CHECK:d=%"
set "CHECK=%CHECK:e=%"
set "CHECK=%CHECK:f=%"
set "CHECK=%CHECK:g=%"
set "CHECK=%CHECK:h=%"
set "CHECK=%CHECK:i=%"
set "CHECK=%CHECK:j=%"
set "CHECK=%CHECK:k=%"
set "CHECK=%CHECK:l=%"
set "CHECK=%CHECK:m=%"
set "CHECK=%CHECK:n=%"
set "CHECK=%CHECK:o=%"
set "CHECK=%CHECK:p=%"
set "CHECK=%CHECK:q=%"
set "CHECK=%CHECK:r=%"
set "CHECK=%CHECK:s=%"
set "CHECK=%CHECK:t=%"
set "CHECK=%CHECK:u=%"
set "CHECK=%CHECK:v=%"
set "CHECK=%CHECK:w=%"
set "CHECK=%CHECK:x=%"
set "CHECK=%CHECK:y=%"
set "CHECK=%CHECK:z=%"
set "CHECK=%CHECK:0=%"
set "CHECK=%CHECK:1=%"
set "CHECK=%CHECK:2=%"
set "CHECK=%CHECK:3=%"
set "CHECK=%CHECK:4=%"
set "CHECK=%CHECK:5=%"
set "CHECK=%CHECK:6=%"
set "CHECK=%CHECK:7=%"
set "CHECK=%CHECK:8=%"
set "CHECK=%CHECK:9=%"
set "CHECK=%CHECK:_=%"
set "CHECK=%CHECK:-=%"
set "CHECK=%CHECK:.=%"
if not "%CHECK%"=="#" exit /b 9
exit /b 0
:names_unread
del /f /q "%NAMES%" >nul 2>&1
exit /b 8

rem :image_of_service: IMAGE, the program the service manager runs for SERVICE.
:image_of_service
set "IMAGE="
for /f "tokens=2,*" %%a in ('reg query "HKLM\System\CurrentControlSet\Services\%SERVICE%" /v ImagePath 2^>nul ^| find "ImagePath"') do set "IMAGE=%%b"
if defined IMAGE set "IMAGE=%IMAGE:"=%"
exit /b 0

rem :done: the outcome on the console, in deploy.log and in the Application
rem log, then the exit code. The texts hold paths and names from outside:
rem written through delayed expansion, never parsed as commands.
:done
setlocal EnableDelayedExpansion
if "!CODE!"=="0" (echo !SCRIPT!: !LINE!) else (>&2 echo !SCRIPT!: !LINE!)
rem Any user may make that folder first or plant a link in it: the line goes
rem in through zel-tun-ctl, which makes the folder safe as the helper's log
rem folder is and opens the file without following a link: the installed
rem copy, or where there is none the one that named the service.
set "RECORDER=!TARGET!"
if not defined RECORDER set "RECORDER=!NAMESDIR!"
if exist "!RECORDER!\zel-tun-ctl.exe" "!RECORDER!\zel-tun-ctl.exe" deploy-record "!DATE! !TIME! !SCRIPT! exit=!CODE! folder=!TARGET!: !LINE!" >nul 2>&1
:event
set "TYPE=INFORMATION"
if not "!CODE!"=="0" set "TYPE=ERROR"
set /a "EVENT=100+!CODE!"
eventcreate /L APPLICATION /SO zel-tun-helper-deploy /T !TYPE! /ID !EVENT! /D "!SCRIPT! exit=!CODE!: !LINE!" >nul 2>&1
exit /b !CODE!
