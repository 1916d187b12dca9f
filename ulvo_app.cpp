// ulvo_app: the official application of ulvo. shows the intro from the screen file, takes the
// applicant's role and answers at their places on the screen and writes ulvo_app.asc for the whq.
// coded by qz [ulvo]. one module, program-wide fields, everything a literal at its place.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "beyond.h"
#include "conio.h"
#include "start.h"  // last: this main is run by the service's start, and exit ends the session
#include "textfile.h"

using pc::TextFile;
using pc::tfclose;
using pc::tfgets;
using pc::tfopen;
using pc::tfputs;
using pc::tfseek;
using service::sessionrole;
using service::spooled;
using service::tfcreate;
using service::tfdeliver;
using service::tffolder;

// Runs a text-mode application form: main plays the intro out of ulvo_app.ovr, takes a role key
// and plays that role's form screen. getInfo or getInfo1 then reads the answers at fixed screen
// places into program-wide fields, and info2file writes those fields to ulvo_app.asc. The forms
// hand nothing over as arguments; appfor, the answer fields and the open ovr carry the state. ovr
// has to stay open until info2file closes it, because a form can be replayed any number of times
// before that. Screen positions, file offsets and line counts are literals that must agree with
// the layout of the screen file.
#define NOSEEK -1

// the answers. each field holds what one line read gives it, "\n" and all.
char handle[30];
// The limit given to linegets must not exceed the size declared here. Most calls pass the full
// size; dob and voice have 30 bytes but are read with limits of 15 and 20.
char realname[30];
char acronym[30];
char city[30];
char countrie[30];
char age[30];
char dob[30];
char voice[30];
char data[30];
char bbsin[30];
// zp holds the past groups and zc the current ones, as the labels in info2file show. For a distro
// application the same four fields are written as past and current distroz.
char affilzp1[32];
char affilzp2[32];
char affilzc1[32];
char affilzc2[32];
// The y/n key of the board question. It only decides whether the three board fields are read or
// emptied; the key itself is not written to the file.
char bbs;
char bbsname[32];
char bbsfone[32];
char nup[32];
// The meaning of user1 and user2 depends on appfor: for a coder they are the time spent coding and
// what is coded in, for a courier the time spent couriering and the networks.
char user1[32];
char user2[32];
char join1[80];
char join2[80];
char join3[80];

// The role as a number: 1 artist, 2 coder, 3 distro, 4 courier. main sets it before a form runs,
// since getInfo1 and info2file choose their branches and labels by it.
short appfor;
short choice;
char oops;
char messed;

// Shared buffer of playScreen; each read overwrites the last, so nothing in it outlives one pass
// of the loop.
char line[200];
short count;
// Opened once in main and closed in info2file after a successful delivery. Its read position
// matters between calls, because the first form screen is found relative to where the intro
// stopped.
TextFile* ovr;
TextFile* appfile;
// Copy of errno taken at the moment of failure, so that the screen calls that build the error
// message cannot change it before it is used.
int ioerr;

void getInfo();
void getInfo1();
void info2file();

// copies lines of the screen file to the screen. whence: NOSEEK, SEEK_CUR or SEEK_SET.
void playScreen(int whence, long where, int lines) {
    // tfseek takes the offset before the whence, the reverse of this function's own order. With
    // NOSEEK the offset is ignored and reading goes on where the last call stopped.
    if (whence != NOSEEK) tfseek(ovr, where, whence);
    count = 0;
    // The test comes after the body, so at least one line is read and shown even for a count of 0.
    // What is counted is tfgets calls, each with a limit of 100.
    do {
        tfgets(line, 100, ovr);
        // The line goes through "%s" so that a percent sign in the artwork is printed as text and
        // not taken as a format.
        ansiprintf("%s", line);
        count++;
    } while (count < lines);
}

int main() {
    // The mode has to give at least 47 rows: the menu prompt sits on row 45 and the write-error
    // messages use rows 45 to 47.
    textmode(64);
    clrscr();
    _setcursortype(0);
    textcolor(15);
    cprintf("u");
    textcolor(7);
    cprintf("l");
    textcolor(8);
    cprintf("vo ");
    textcolor(15);
    cprintf("a");
    textcolor(7);
    cprintf("p");
    textcolor(8);
    cprintf("p ");
    textcolor(15);
    cprintf("i");
    textcolor(7);
    cprintf("n");
    textcolor(8);
    cprintf("itializing");
    delay(3000);
    // Only a refusal for lack of write permission leads to the second, read-only open below. Any
    // other error, such as a missing file, leaves ovr NULL and ends the program with code 69.
    ovr = tfopen("ulvo_app.ovr", "r+");
    // it is only ever read: a screen file installed read-only is opened for reading.
    if (ovr == NULL && (errno == EACCES || errno == EROFS || errno == EPERM))
        ovr = tfopen("ulvo_app.ovr", "r");
    if (ovr == NULL) {
        ansiprintf("\a\nFATAL ERROR!\a");
        ansiprintf("\nULVO_APP.OVR not found");
        ansiprintf("\nexiting with error level 69");
        exit(69);
    }
    _setcursortype(0);
    // The count of 1681 also fixes where the file position stands when the menu opens. Changing it
    // moves the start of all four first form screens, since they are reached from that position.
    playScreen(SEEK_SET, 0L, 1681);

    // Each pass repaints the prompt and waits for one key. The loop ends by returning after a
    // finished form or by exit(1) after 'q' and 'y'; other keys beep and start a new pass. Only
    // lower-case letters match.
    for (;;) {
        _setcursortype(1);
        gotoxy(12, 45);
        textcolor(7);
        cprintf("          if you make a wrong choice. hit 'q'            ");
        gotoxy(40, 39);
        choice = getch();
        if (choice == 'a' || choice == 'b' || choice == 'c' || choice == 'd') {
            putch(choice);
            _setcursortype(0);
            // The messages are padded with blanks on both sides so that each one covers the text
            // left on row 45 by the one before.
            gotoxy(12, 45);
            textcolor(7);
            if (choice == 'a') cprintf("             so you want to be an artist.               ");
            if (choice == 'b') cprintf("             so you want to be an coder.               ");
            if (choice == 'c') cprintf("    so your board is good enough to disto ulvo packs    ");
            if (choice == 'd') cprintf("     you think you are fast enough to courier ulvo.     ");
            // Any key but 'q' accepts the role. Going back with 'q' has not moved the file
            // position or set appfor, so the next choice starts from the same state.
            oops = getch();
            if (oops == 'q') continue;
            if (choice == 'a') {
                appfor = 1;
                sessionrole("artist");
                // The artist's screen directly follows the intro in the file, hence no seek.
                playScreen(NOSEEK, 0L, 477);
                getInfo();
            }
            if (choice == 'b') {
                appfor = 2;
                sessionrole("coder");
                // The offset counts from the end of the intro, not from the start of the file. If
                // the intro stopped at byte P, the coder's screen begins at P + 36800, the
                // distro's at P + 73000 and the courier's at P + 105000.
                playScreen(SEEK_CUR, 36800L, 472);
                getInfo1();
            }
            if (choice == 'c') {
                appfor = 3;
                sessionrole("distro");
                playScreen(SEEK_CUR, 73000L, 436);
                getInfo1();
            }
            if (choice == 'd') {
                appfor = 4;
                sessionrole("courier");
                playScreen(SEEK_CUR, 105000L, 364);
                getInfo1();
            }
            // Reached only once info2file has delivered the application, because a form returns in
            // no other case; giving up after a write error leaves through exit(74) instead.
            return 0;
        }
        if (choice == 'q') {
            putch(choice);
            _setcursortype(0);
            gotoxy(12, 45);
            textcolor(7);
            cprintf("               you really want to quit                  ");
            oops = getch();
            if (oops == 'y') exit(1);
            continue;
        }
        ansiprintf("\a");
    }
}

// the artist's form.
void getInfo() {
// Starting point for a full retype: every answer is read again and overwrites the earlier one, so
// nothing is kept from a rejected pass.
again:
    _setcursortype(1);
    gotoxy(46, 20);
    ansiprintf(" ");
    gotoxy(7, 18);
    linegets(handle, 30);
    gotoxy(7, 20);
    linegets(realname, 30);
    gotoxy(7, 22);
    linegets(acronym, 30);
    gotoxy(7, 24);
    linegets(city, 30);
    gotoxy(7, 26);
    linegets(countrie, 30);
    gotoxy(7, 28);
    linegets(age, 30);
    gotoxy(15, 28);
    // The shorter limit keeps the typing inside the left half. From column 15, 15 characters end
    // at column 29, while 30 could run past column 40, where the board's phone field shares this
    // row.
    linegets(dob, 15);
    gotoxy(7, 30);
    linegets(voice, 20);
    gotoxy(7, 32);
    linegets(data, 30);
    gotoxy(7, 34);
    linegets(bbsin, 30);
    gotoxy(40, 18);
    linegets(affilzp1, 32);
    gotoxy(40, 19);
    linegets(affilzp2, 32);
    gotoxy(40, 21);
    linegets(affilzc1, 32);
    gotoxy(40, 22);
    linegets(affilzc2, 32);
// Asks for a single key until it is 'y' or 'n'; a wrong key beeps and returns here without
// touching the answers already typed.
board:
    gotoxy(40, 24);
    bbs = getch();
    if (bbs == 'y') {
        putch(bbs);
        gotoxy(40, 26);
        linegets(bbsname, 32);
        gotoxy(40, 28);
        linegets(bbsfone, 32);
        gotoxy(40, 30);
        linegets(nup, 32);
    } else if (bbs == 'n') {
        putch(bbs);
        // The board fields are emptied because an earlier pass through the form may have filled
        // them, and info2file writes them whatever the key was.
        bbsname[0] = 0;
        bbsfone[0] = 0;
        nup[0] = 0;
    } else {
        ansiprintf("\a");
        goto board;
    }
    gotoxy(40, 32);
    linegets(user1, 32);
    gotoxy(40, 34);
    linegets(user2, 32);
    gotoxy(10, 36);
    linegets(join1, 80);
    gotoxy(10, 37);
    linegets(join2, 80);
    gotoxy(10, 38);
    linegets(join3, 80);
    gotoxy(20, 40);
    textcolor(15);
    cprintf("i");
    textcolor(7);
    cprintf("s");
    textcolor(8);
    cprintf(" all of this info correc");
    textcolor(7);
    cprintf("t");
    textcolor(15);
    cprintf(".(y/n)");
ask:
    // Only 'y' leads on to writing the file. 'n' replays the form and starts over, and any other
    // key beeps and asks again.
    messed = getch();
    if (messed == 'y') {
        info2file();
        return;
    }
    if (messed == 'n') {
        _setcursortype(0);
        // A replay seeks from the start of the file, since the position left by the first showing,
        // or by an earlier replay, is no longer that of the intro's end.
        playScreen(SEEK_SET, 115750L, 478);
        goto again;
    }
    ansiprintf("\a");
    goto ask;
}

// the form of coders, distro sites and couriers: the artist's, two rows higher.
void getInfo1() {
again:
    _setcursortype(1);
    gotoxy(46, 18);
    ansiprintf(" ");
    // Puts nine characters back at columns 14 to 22 of row 22, the row on which the city is typed
    // from column 7. It runs on each pass, so it also follows a replayed screen.
    gotoxy(14, 22);
    textcolor(8);
    cprintf("\372\372\372\372\372\372\372\372\372");
    gotoxy(7, 16);
    linegets(handle, 30);
    gotoxy(7, 18);
    linegets(realname, 30);
    gotoxy(7, 20);
    linegets(acronym, 30);
    gotoxy(7, 22);
    linegets(city, 30);
    gotoxy(7, 24);
    linegets(countrie, 30);
    gotoxy(7, 26);
    linegets(age, 30);
    gotoxy(15, 26);
    linegets(dob, 15);
    gotoxy(7, 28);
    linegets(voice, 20);
    gotoxy(7, 30);
    linegets(data, 30);
    gotoxy(7, 32);
    linegets(bbsin, 30);
    gotoxy(40, 16);
    linegets(affilzp1, 32);
    gotoxy(40, 17);
    linegets(affilzp2, 32);
    gotoxy(40, 19);
    linegets(affilzc1, 32);
    gotoxy(40, 20);
    linegets(affilzc2, 32);
board:
    gotoxy(40, 22);
    bbs = getch();
    // A distro application has to give its board details, so with appfor 3 an 'n' is echoed but
    // leads to the same three questions as 'y'. For coders and couriers 'n' falls through to the
    // branch that empties the fields.
    if (bbs == 'y' || (bbs == 'n' && appfor == 3)) {
        putch(bbs);
        gotoxy(40, 24);
        linegets(bbsname, 32);
        gotoxy(40, 26);
        linegets(bbsfone, 32);
        gotoxy(40, 28);
        linegets(nup, 32);
    } else if (bbs == 'n') {
        putch(bbs);
        bbsname[0] = 0;
        bbsfone[0] = 0;
        nup[0] = 0;
    } else {
        ansiprintf("\a");
        goto board;
    }
    gotoxy(40, 30);
    linegets(user1, 32);
    gotoxy(40, 32);
    linegets(user2, 32);
    gotoxy(10, 34);
    linegets(join1, 80);
    gotoxy(10, 35);
    linegets(join2, 80);
    gotoxy(10, 36);
    linegets(join3, 80);
    gotoxy(20, 38);
    textcolor(15);
    cprintf("i");
    textcolor(7);
    cprintf("s");
    textcolor(8);
    cprintf(" all of this info correc");
    textcolor(7);
    cprintf("t");
    textcolor(15);
    cprintf(".(y/n)");
ask:
    messed = getch();
    if (messed == 'y') {
        info2file();
        return;
    }
    if (messed == 'n') {
        _setcursortype(0);
        // appfor is 2, 3 or 4 whenever this form runs, so exactly one of these screens is played.
        // Each offset belongs with its own line count, and both differ from those of the first
        // showing in main.
        if (appfor == 2) playScreen(SEEK_SET, 152550L, 474);
        if (appfor == 3) playScreen(SEEK_SET, 186354L, 468);
        if (appfor == 4) playScreen(SEEK_SET, 221970L, 348);
        goto again;
    }
    ansiprintf("\a");
    goto ask;
}

// writes ulvo_app.asc (under a temporary name of its own first, so a failed write never leaves
// half a file or spoils an earlier one), then the closing screen.
void info2file() {
// A retry comes back here and builds the whole file anew from the answer fields, which are still
// in memory, so the applicant types nothing again.
write:
    appfile = tfcreate("ulvo_app.asc");
    if (appfile == NULL) {
        ioerr = errno;
        goto failed;
    }
    tfputs("\n", appfile);
    tfputs(
        "   \334\334\334\334   \334\334\334\334  \334\334\334\334   \334\334\334        "
        "\334\334\334      \334\334\334\334     \n ",
        appfile);
    tfputs(
        "  \333\333\333\333   \333\333\333\333  \333\333\333\333   \333\333\333\334      "
        "\334\333\333\333    \334\333\333\333\333\333\333\334   \n ",
        appfile);
    tfputs(
        "  \333\333\333\333   \333\333\333\333  \333\333\333\333    \333\333\333      \333\333\333 "
        "   \333\333\333\337\337\337\337\333\333\333  \n ",
        appfile);
    tfputs(
        "  \333\333\333\333   \333\333\333\333  \333\333\333\333    \337\333\333\333    "
        "\333\333\333\337   \333\333\333      \333\333\333 \n ",
        appfile);
    tfputs(
        "  \333\333\333\333   \333\333\333\333  \333\333\333\333     \337\333\333\334  "
        "\334\333\333\337    \333\333\333      \333\333\333 \n ",
        appfile);
    tfputs(
        "  \333\333\333\333   \333\333\333\333  \333\333\333\333      "
        "\333\333\333\334\334\333\333\333     \333\333\333      \333\333\333 \n ",
        appfile);
    tfputs(
        "  \333\333\333\333   \333\333\333\333  \333\333\333\333       \333\333\333\333\333\333    "
        "  \337\333\333\334    \334\333\333\337 \n ",
        appfile);
    tfputs(
        "  \333\333\333\333\334\334\334\333\333\333\333  \333\333\333\333       "
        "\337\333\333\333\333\337       \337\333\333\333\333\333\333\333\333\337  \n ",
        appfile);
    tfputs(
        "   \337\333\333\333\333\333\333\333\337   \333\333\333\333\333       \333\333\333\333     "
        "     \337\333\333\333\333\337    \n ",
        appfile);
    tfputs(
        "  "
        "\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334"
        "\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334\334  \337\334\337 "
        "\333\337\333  \n ",
        appfile);
    tfputs(
        "  \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 \337 "
        "\337 \337            \n ",
        appfile);
    tfputs("                                                   \n ", appfile);
    tfputs("\n", appfile);
    tfputs("              the official application\n", appfile);
    tfputs("                       v.626          \n", appfile);
    tfputs("                 coded by: qz [ulvo]  \n", appfile);
    tfputs("                 arted by: vh [ulvo]  \n\n", appfile);
    tfputs("\n\n", appfile);
    // No line end is written after an answer, because the answer brings its own; the next label
    // relies on that to start on a new line.
    tfputs("\t\thandle: ", appfile);
    tfputs(handle, appfile);
    tfputs("\t\treal name: ", appfile);
    tfputs(realname, appfile);
    tfputs("\t\tacronym: ", appfile);
    tfputs(acronym, appfile);
    tfputs("\t\tcity: ", appfile);
    tfputs(city, appfile);
    tfputs("\t\tcountry: ", appfile);
    tfputs(countrie, appfile);
    tfputs("\t\tage: ", appfile);
    tfputs(age, appfile);
    tfputs("\t\tdob: ", appfile);
    tfputs(dob, appfile);
    tfputs("\t\tvoice number: ", appfile);
    tfputs(voice, appfile);
    tfputs("\t\tdata number: ", appfile);
    tfputs(data, appfile);
    tfputs("\t\tyears bbsin': ", appfile);
    tfputs(bbsin, appfile);
    // The two branches differ only in their wording. Both write the current pair before the past
    // pair, the reverse of the order in which the forms ask for them.
    if (appfor == 3) {
        tfputs("\t\tcurrent distroz\n", appfile);
        tfputs("\t\t", appfile);
        tfputs(affilzc1, appfile);
        tfputs("\t\t", appfile);
        tfputs(affilzc2, appfile);
        tfputs("\t\tpast distroz\n", appfile);
        tfputs("\t\t", appfile);
        tfputs(affilzp1, appfile);
        tfputs("\t\t", appfile);
        tfputs(affilzp2, appfile);
        tfputs("\n", appfile);
    } else {
        tfputs("\t\tcurrent affilz\n", appfile);
        tfputs("\t\t", appfile);
        tfputs(affilzc1, appfile);
        tfputs("\t\t", appfile);
        tfputs(affilzc2, appfile);
        tfputs("\t\tpast affilz\n", appfile);
        tfputs("\t\t", appfile);
        tfputs(affilzp1, appfile);
        tfputs("\t\t", appfile);
        tfputs(affilzp2, appfile);
        tfputs("\n", appfile);
    }
    tfputs("\t\tbbs info:\n", appfile);
    tfputs("\t\tname\n", appfile);
    tfputs("\t\t", appfile);
    tfputs(bbsname, appfile);
    tfputs("\t\tnumber\n ", appfile);
    tfputs("\t\t", appfile);
    tfputs(bbsfone, appfile);
    tfputs("\t\tnup/info\n ", appfile);
    tfputs("\t\t", appfile);
    tfputs(nup, appfile);
    tfputs("\n", appfile);
    // appfor selects one label here and one after user1. For appfor 3, for example, the two
    // answers appear under "how long up" and "nodes/storage".
    if (appfor == 1) tfputs("\t\thow long arting: ", appfile);
    if (appfor == 2) tfputs("\t\thow long coding: ", appfile);
    if (appfor == 3) tfputs("\t\thow long up: ", appfile);
    if (appfor == 4) tfputs("\t\thow long couriering: ", appfile);
    tfputs(user1, appfile);
    if (appfor == 1) tfputs("\t\tspecializing in: ", appfile);
    if (appfor == 2) tfputs("\t\tcoding in: ", appfile);
    if (appfor == 3) tfputs("\t\tnodes/storage: ", appfile);
    if (appfor == 4) tfputs("\t\tnetworks: ", appfile);
    tfputs(user2, appfile);
    tfputs("\n", appfile);
    tfputs("\t\treasons to join\n", appfile);
    tfputs("\t\t", appfile);
    tfputs(join1, appfile);
    tfputs("\t\t", appfile);
    tfputs(join2, appfile);
    tfputs("\t\t", appfile);
    tfputs(join3, appfile);
    // Cleared so that a failure which sets no errno is not reported with a stale value from
    // earlier; it then stays 0 and the message below uses EIO.
    errno = 0;
    // The results of the tfputs calls are not looked at, so this return value alone decides
    // between the closing screen and the error message.
    if (tfdeliver(appfile) != 0) {
        ioerr = errno;
        goto failed;
    }

    _setcursortype(0);
    clrscr();
    ansiprintf("\x1b[0;1;37m");
    ansiprintf("\n\n\n\n\n");
    ansiprintf("                          .      \372          :        .        \n");
    ansiprintf("                      ____ ____  ____    ____      ____ ___________\n");
    ansiprintf("                     /   //   / /   /    \\   \\    /   //   ____   /\n");
    ansiprintf("                    /   //   / /   /      \\   \\  /   //   /   /  /\n");
    ansiprintf("                   /   //   / /   /____    \\   \\/   //   /___/  /\n");
    ansiprintf("                  /_________/ /________/     \\______//__________/ vh\n");
    ansiprintf("                  :                                            :\n");
    ansiprintf(
        "                  :  \371  \372  .  o  .  \372  :  \371  :  \372  .  o  .  \372  :\n");
    ansiprintf("                  :____________________________________________:\n");
    ansiprintf("                          .                  .                \n");
    ansiprintf("                          \372   :         \372    :    \371           \n");
    ansiprintf("                          .                  .                \n");
    ansiprintf("                                                                    \n");
    ansiprintf("                           .the official application.               \n");
    ansiprintf("                                 coded.norvane                      \n");
    ansiprintf("                             arted.dravel ostrimund                 \n");
    ansiprintf("                                                                    \n");
    // Both branches print six lines, which keeps the closing screen the same height whether or not
    // the file still has to be uploaded.
    if (spooled()) {
        ansiprintf("        the whq has your application: no need to upload it.         \n");
        ansiprintf("                                                                    \n");
        ansiprintf("                                                                    \n");
        ansiprintf("                                                                    \n");
        ansiprintf("                                                                    \n");
        ansiprintf("                                                                    \n");
    } else {
        ansiprintf("                                upload the file                     \n");
        ansiprintf("                                  ulvo_app.asc                      \n");
        ansiprintf("                                 to the whq....                     \n");
        ansiprintf("                              vellmoors quintaron                   \n");
        ansiprintf("                                 (614) 555-0147                     \n");
        ansiprintf("                          yes kiddies that is ohio....              \n");
    }
    ansiprintf("                                                                    \n");
    _setcursortype(2);
    // No screen can be played after this, so it comes only on the path that ends the form; the
    // error path leaves ovr open.
    tfclose(ovr);
    return;

failed:
    // Width and precision are equal, so long text is cut and short text padded: 15 characters of
    // label plus 65 fill 80 columns, as do 38 plus 42 on the next row. A second failure thus fully
    // covers the first one's text.
    gotoxy(1, 45);
    textcolor(7);
    cprintf("   the folder: %-65.65s", tffolder());
    gotoxy(1, 46);
    textcolor(15);
    cprintf("   ulvo_app.asc could not be written: %-42.42s", strerror(ioerr ? ioerr : EIO));
    gotoxy(1, 47);
    textcolor(7);
    if (ioerr == ENOSPC || ioerr == EDQUOT)
        cprintf("   free some space and hit 'r' to try again, or 'q' to give up.                ");
    else
        cprintf("   hit 'r' to try again, or 'q' to give up.                                    ");
// Places the cursor just past whichever prompt was printed: the longer text ends at column 63 and
// the shorter at 43, giving columns 66 and 45. A wrong key returns here, so the messages are not
// printed again.
retry:
    if (ioerr == ENOSPC || ioerr == EDQUOT)
        gotoxy(66, 47);
    else
        gotoxy(45, 47);
    oops = getch();
    if (oops == 'r') goto write;
    if (oops == 'q') exit(74);
    ansiprintf("\a");
    goto retry;
}
