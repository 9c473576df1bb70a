@echo off
rem upgrade.cmd FOLDER: replaces the installed helper (the file the service
rem is registered with) and the client beside it with those in FOLDER (with
rem or without a trailing backslash), keeping the replaced ones beside them as
rem zel-tun-helper.exe.previous and zel-tun-ctl.exe.previous, and waits until
rem the helper answers ping; when it does not, it puts the previous programs
rem back by itself. Run with the previous version's folder, it is also the
rem rollback by hand. Run as administrator. The brand sidecar beside the
rem installed helper stays, and so does the service's registration.
rem   ZEL_WAIT_SECONDS   how long to wait for each step (default 60)
rem Exit 0: the programs of FOLDER run and answer. Otherwise one line on
rem standard error: 2 usage (also FOLDER the installed one)   3 not installed   5 did not stop
rem   6 a program not replaced (the previous ones were put back and started)
rem   7 no answer: the previous programs were put back and answer
rem   8 the brand sidecar beside it cannot be read   9 its serviceName is not a plain name
rem   10 no answer, and none from the previous programs put back either
rem Each run's outcome is appended to %ProgramData%\ZEL TUN Helper\deploy.log
rem and written to the Application log (source zel-tun-helper-deploy).
setlocal EnableExtensions DisableDelayedExpansion
set "SCRIPT=upgrade.cmd"
set "HERE=%~dp0"
set "NAMESDIR=%HERE:~0,-1%"
set "FROM=%~f1"
if defined FROM if "%FROM:~-1%"=="\" set "FROM=%FROM:~0,-1%"
set "TARGET="
set "IMAGE="
if not defined ZEL_WAIT_SECONDS set "ZEL_WAIT_SECONDS=60"
rem The service's name, as the helper beside this script takes it from the
rem brand sidecar there (zel-tun-ctl brand).
call :service_name
if errorlevel 8 goto name_failed

if "%~1"=="" goto usage
if not exist "%FROM%\zel-tun-helper.exe" goto no_program
sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto not_installed
rem The installed program's folder, wherever this script was run from.
call :image_of_service
if not defined IMAGE goto not_installed
for %%f in ("%IMAGE%") do set "TARGET=%%~dpf"
set "TARGET=%TARGET:~0,-1%"
rem A program cannot be copied onto itself.
if /i "%FROM%"=="%TARGET%" goto same_folder

rem The stop ends the running core; the client starts a new one later.
call :stop
if errorlevel 1 goto not_stopped
copy /y "%TARGET%\zel-tun-helper.exe" "%TARGET%\zel-tun-helper.exe.previous" >nul 2>&1
if errorlevel 1 goto not_kept
copy /y "%TARGET%\zel-tun-ctl.exe" "%TARGET%\zel-tun-ctl.exe.previous" >nul 2>&1
if errorlevel 1 goto not_kept
set "SUFFIX="
call :put
if errorlevel 1 goto not_copied
rem What runs is what was copied: the copies must be FOLDER's programs.
set "FILE=zel-tun-helper.exe"
call :same_file
if errorlevel 1 goto not_copied
set "FILE=zel-tun-ctl.exe"
call :same_file
if errorlevel 1 goto not_copied
sc start "%SERVICE%" >nul 2>&1
"%TARGET%\zel-tun-ctl.exe" wait --timeout %ZEL_WAIT_SECONDS%000 >nul 2>&1
if errorlevel 1 goto no_answer
set "CODE=0"
set "LINE=service %SERVICE% runs the helper from %FROM% and answers"
goto done

:usage
set "CODE=2"
set "LINE=usage: upgrade.cmd FOLDER (the folder of the version to run)"
goto done
:no_program
set "CODE=2"
set "LINE=no zel-tun-helper.exe in %FROM%"
goto done
:same_folder
set "CODE=2"
set "LINE=%FROM% is the installed program's folder: give the folder of the version to run"
goto done
:not_installed
set "CODE=3"
set "LINE=service %SERVICE% is not installed: run install.cmd"
goto done
:not_stopped
set "CODE=5"
set "LINE=service %SERVICE% did not stop within %ZEL_WAIT_SECONDS% s"
goto done
:not_kept
sc start "%SERVICE%" >nul 2>&1
set "CODE=6"
set "LINE=could not keep the installed programs as *.previous in %TARGET%; nothing replaced, the installed version was started again"
goto done
:not_copied
set "SUFFIX=.previous"
call :put
sc start "%SERVICE%" >nul 2>&1
set "CODE=6"
set "LINE=could not replace the programs in %TARGET% within %ZEL_WAIT_SECONDS% s; the previous version was put back and started again"
goto done
:no_answer
rem Back to what ran before, by itself: the tool that ran this keeps only
rem the exit code.
call :stop
set "SUFFIX=.previous"
call :put
sc start "%SERVICE%" >nul 2>&1
"%TARGET%\zel-tun-ctl.exe" wait --timeout %ZEL_WAIT_SECONDS%000 >nul 2>&1
if errorlevel 1 goto no_answer_at_all
set "CODE=7"
set "LINE=the helper from %FROM% did not answer ping within %ZEL_WAIT_SECONDS% s: the previous version was put back and answers"
goto done
:no_answer_at_all
set "CODE=10"
set "LINE=the helper from %FROM% did not answer ping within %ZEL_WAIT_SECONDS% s, and neither did the previous version put back: see zel-tun-ctl doctor"
goto done
:name_failed
if errorlevel 9 goto bad_name
set "CODE=8"
set "LINE=the brand sidecar beside this script cannot be read, so the service's name is unknown: see zel-tun-ctl.exe brand"
goto done
:bad_name
set "CODE=9"
set "LINE=the brand sidecar's serviceName is not a plain name (letters, digits, _ . -): nothing changed"
goto done

rem :stop: stops SERVICE and waits until it is stopped; errorlevel 1 when it
rem is still not stopped after the wait.
:stop
sc stop "%SERVICE%" >nul 2>&1
set /a "LEFT=%ZEL_WAIT_SECONDS%"
:stop_wait
sc query "%SERVICE%" | find "STOPPED" >nul 2>&1
if not errorlevel 1 exit /b 0
if %LEFT% LEQ 0 exit /b 1
set /a "LEFT-=1"
ping -n 2 127.0.0.1 >nul
goto stop_wait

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

rem :put: both programs into TARGET, from FOLDER (SUFFIX empty) or from the
rem kept *.previous (SUFFIX .previous), trying again while the stopped
rem process still holds its file; errorlevel 1 when one could not be put.
:put
set "PUT_FROM=%FROM%"
if defined SUFFIX set "PUT_FROM=%TARGET%"
set /a "LEFT=%ZEL_WAIT_SECONDS%"
:put_helper
copy /y "%PUT_FROM%\zel-tun-helper.exe%SUFFIX%" "%TARGET%\zel-tun-helper.exe" >nul 2>&1
if not errorlevel 1 goto put_client
if %LEFT% LEQ 0 exit /b 1
set /a "LEFT-=1"
ping -n 2 127.0.0.1 >nul
goto put_helper
:put_client
copy /y "%PUT_FROM%\zel-tun-ctl.exe%SUFFIX%" "%TARGET%\zel-tun-ctl.exe" >nul 2>&1
if not errorlevel 1 exit /b 0
if %LEFT% LEQ 0 exit /b 1
set /a "LEFT-=1"
ping -n 2 127.0.0.1 >nul
goto put_client

rem Subroutines take no arguments: a path given to `call` would be expanded
rem a second time, and a % in it would change the command.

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
