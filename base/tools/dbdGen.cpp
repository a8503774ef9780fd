// Generators from loaded database definitions. The definitions are read with the static
// database's own loader; this file only walks what it built.
#include "dbdGen.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "dbFldTypes.h"
#include "ellLib.h"
#include "errlog.h"
#include "guigroup.h"
#include "link.h"
#include "special.h"

namespace fs = std::filesystem;

namespace dbdGen {

namespace {

template <class T>
std::vector<T *> items(const ELLLIST &list)
{
    std::vector<T *> out;
    for (ELLNODE *n = ellFirst(&list); n; n = ellNext(n))
        out.push_back(reinterpret_cast<T *>(n));
    return out;
}

std::string str(const char *s) { return s ? s : ""; }

// Text placed inside a C comment must not end it.
std::string commentSafe(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/')
            out += ' ';
    }
    return out;
}

// A C string literal holding s.
std::string cString(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// A quoted .dbd string holding s as the loader stored it.
std::string dbdString(const std::string &s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size()) {
            // An escape the loader kept: copy it whole.
            out += c;
            out += s[++i];
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string pad(std::string s, size_t width)
{
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    else
        s += ' ';
    return s;
}

void requireIdentifier(const std::string &name, const std::string &what)
{
    if (!isIdentifier(name))
        throw Error(what + " \"" + name + "\" is not a C identifier");
}

const char *dbfName(dbfType t)
{
    static const char *const names[DBF_NTYPES] = {
        "DBF_STRING", "DBF_CHAR", "DBF_UCHAR", "DBF_SHORT", "DBF_USHORT", "DBF_LONG",
        "DBF_ULONG", "DBF_FLOAT", "DBF_DOUBLE", "DBF_ENUM", "DBF_MENU", "DBF_DEVICE",
        "DBF_INLINK", "DBF_OUTLINK", "DBF_FWDLINK", "DBF_NOACCESS"};
    int i = static_cast<int>(t);
    return i >= 0 && i < DBF_NTYPES ? names[i] : nullptr;
}

std::string specialName(int special)
{
    static const struct { const char *name; int value; } table[] = {
        {"SPC_NOMOD", SPC_NOMOD},     {"SPC_DBADDR", SPC_DBADDR},
        {"SPC_SCAN", SPC_SCAN},       {"SPC_ATTRIBUTE", SPC_ATTRIBUTE},
        {"SPC_ALARMACK", SPC_ALARMACK}, {"SPC_AS", SPC_AS},
        {"SPC_MOD", SPC_MOD},         {"SPC_RESET", SPC_RESET},
        {"SPC_LINCONV", SPC_LINCONV}, {"SPC_CALC", SPC_CALC}};
    for (const auto &e : table)
        if (e.value == special)
            return e.name;
    return std::to_string(special);
}

std::string guiName(int group)
{
    static const char *const names[] = {
        "GUI_COMMON", "GUI_ALARMS", "GUI_BITS1",  "GUI_BITS2", "GUI_CALC",
        "GUI_CLOCK",  "GUI_COMPRESS", "GUI_CONVERT", "GUI_DISPLAY", "GUI_HIST",
        "GUI_INPUTS", "GUI_LINKS",  "GUI_MBB",    "GUI_MOTOR", "GUI_OUTPUT",
        "GUI_PID",    "GUI_PULSE",  "GUI_SELECT", "GUI_SEQ1",  "GUI_SEQ2",
        "GUI_SEQ3",   "GUI_SUB",    "GUI_TIMER",  "GUI_WAVE",  "GUI_SCAN"};
    if (group >= GUI_COMMON && group <= GUI_SCAN)
        return names[group - GUI_COMMON];
    return std::string();
}

std::string linkTypeName(int type)
{
    static const struct { const char *name; int value; } table[] = {
        {"CONSTANT", CONSTANT}, {"PV_LINK", PV_LINK},     {"VME_IO", VME_IO},
        {"CAMAC_IO", CAMAC_IO}, {"AB_IO", AB_IO},         {"GPIB_IO", GPIB_IO},
        {"BITBUS_IO", BITBUS_IO}, {"MACRO_LINK", MACRO_LINK}, {"INST_IO", INST_IO},
        {"BBGPIB_IO", BBGPIB_IO}, {"RF_IO", RF_IO},       {"VXI_IO", VXI_IO}};
    for (const auto &e : table)
        if (e.value == type)
            return e.name;
    return std::string();
}

// The record structure's name: xxxRecord, except the common part itself.
std::string structName(const std::string &type)
{
    return type == "dbCommon" ? type : type + "Record";
}

// C declaration of one field, without the terminating ';'.
std::string fieldDecl(const dbRecordType *prt, const dbFldDes *pfld)
{
    const std::string member = lower(str(pfld->name));
    const std::string where =
        "field " + str(pfld->name) + " of record type " + str(prt->name);
    switch (pfld->field_type) {
    case DBF_STRING:
        if (pfld->size <= 0)
            throw Error(where + ": DBF_STRING without a size");
        return pad("char", 20) + member + "[" + std::to_string(pfld->size) + "]";
    case DBF_CHAR: return pad("epicsInt8", 20) + member;
    case DBF_UCHAR: return pad("epicsUInt8", 20) + member;
    case DBF_SHORT: return pad("epicsInt16", 20) + member;
    case DBF_USHORT: return pad("epicsUInt16", 20) + member;
    case DBF_LONG: return pad("epicsInt32", 20) + member;
    case DBF_ULONG: return pad("epicsUInt32", 20) + member;
    case DBF_FLOAT: return pad("epicsFloat32", 20) + member;
    case DBF_DOUBLE: return pad("epicsFloat64", 20) + member;
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE: return pad("epicsEnum16", 20) + member;
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK: return pad("DBLINK", 20) + member;
    case DBF_NOACCESS: {
        std::string extra = str(pfld->extra);
        size_t b = extra.find_first_not_of(" \t");
        size_t e = extra.find_last_not_of(" \t;");
        if (b == std::string::npos || e == std::string::npos || e < b)
            throw Error(where + ": DBF_NOACCESS without extra()");
        return extra.substr(b, e - b + 1);
    }
    }
    throw Error(where + ": unknown field type " + std::to_string(pfld->field_type));
}

void writeMenuEnum(std::ostringstream &os, const dbMenu *pm)
{
    const std::string name = str(pm->name);
    requireIdentifier(name, "menu");
    os << "#ifndef INC" << name << "H\n"
       << "#define INC" << name << "H\n"
       << "typedef enum {\n";
    for (int i = 0; i < pm->nChoice; ++i) {
        const std::string ident = str(pm->papChoiceName[i]);
        requireIdentifier(ident, "choice of menu " + name);
        os << "    " << pad(ident + (i + 1 < pm->nChoice ? "," : ""), 32) << "/* "
           << commentSafe(str(pm->papChoiceValue[i])) << " */\n";
    }
    os << "} " << name << ";\n"
       << "#define " << name << "_NUM_CHOICES " << pm->nChoice << "\n"
       << "#endif\n\n";
}

std::string guardName(const std::string &stem)
{
    std::string g = "INC_";
    for (char c : stem)
        g += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return g + "_H";
}

} // namespace

bool isIdentifier(const std::string &s)
{
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0])))
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

Options parseOptions(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *opt) -> std::string {
            if (a.size() > 2)
                return a.substr(2);
            if (i + 1 >= argc)
                throw UsageError(std::string("option ") + opt + " needs a value");
            return argv[++i];
        };
        if (a.rfind("-I", 0) == 0)
            o.includeDirs.push_back(value("-I"));
        else if (a.rfind("-S", 0) == 0) {
            std::string m = value("-S");
            o.macros += (o.macros.empty() ? "" : ",") + m;
        } else if (a.rfind("-o", 0) == 0)
            o.output = value("-o");
        else if (a.rfind("-D", 0) == 0)
            o.depfile = value("-D");
        else if (a.size() > 1 && a[0] == '-')
            throw UsageError("unknown option " + a);
        else
            o.args.push_back(a);
    }
    return o;
}

std::string includePath(const std::vector<std::string> &dirs)
{
    std::string path;
    for (const auto &d : dirs)
        path += (path.empty() ? "" : ":") + d;
    return path;
}

Database::Database() : pbase(dbAllocBase())
{
    if (!pbase)
        throw Error("cannot allocate a database");
}

Database::~Database() { dbFreeBase(pbase); }

void Database::load(const std::string &file, const std::vector<std::string> &includeDirs,
                    const std::string &macros)
{
    std::string path = includePath(includeDirs);
    long status = dbReadDatabase(&pbase, file.c_str(), path.empty() ? nullptr : path.c_str(),
                                 macros.empty() ? nullptr : macros.c_str());
    // The loader's own account of the fault comes first.
    errlogFlush();
    if (status)
        throw Error("cannot load " + file);
}

std::vector<std::string> menuNames(const DBBASE *pbase)
{
    std::vector<std::string> names;
    for (const dbMenu *pm : items<dbMenu>(pbase->menuList))
        names.push_back(str(pm->name));
    return names;
}

std::string recordtypeHeader(const DBBASE *pbase, const std::string &stem,
                             const std::set<std::string> &skipMenus)
{
    const auto types = items<dbRecordType>(pbase->recordTypeList);
    if (types.empty())
        throw Error(stem + ": no recordtype defined");

    std::ostringstream os;
    const std::string guard = guardName(stem);
    os << "/* " << stem << ".h, generated by dbdToRecordtypeH. Do not edit. */\n"
       << "#ifndef " << guard << "\n#define " << guard << "\n\n"
       << "#include \"epicsTypes.h\"\n"
       << "#include \"link.h\"\n"
       << "#include \"epicsMutex.h\"\n"
       << "#include \"ellLib.h\"\n"
       << "#include \"epicsTime.h\"\n\n";

    for (const dbMenu *pm : items<dbMenu>(pbase->menuList))
        if (!skipMenus.count(str(pm->name)))
            writeMenuEnum(os, pm);

    for (const dbRecordType *prt : types) {
        const std::string type = str(prt->name);
        requireIdentifier(type, "record type");
        const std::string sname = structName(type);
        const std::string where = "record type " + type;

        for (const dbText *pt : items<dbText>(prt->cdefList))
            os << str(pt->text) << "\n";
        if (ellCount(&prt->cdefList))
            os << "\n";

        if (prt->no_fields <= 0 || !prt->papFldDes)
            throw Error(where + " has no fields");
        os << "typedef struct " << sname << " {\n";
        for (int i = 0; i < prt->no_fields; ++i) {
            const dbFldDes *pfld = prt->papFldDes[i];
            requireIdentifier(str(pfld->name), "field name in " + where);
            os << "    " << pad(fieldDecl(prt, pfld) + ";", 40) << "/* "
               << commentSafe(str(pfld->prompt)) << " */\n";
        }
        os << "} " << sname << ";\n\n";

        for (int i = 0; i < prt->no_fields; ++i)
            os << "#define " << pad(sname + str(prt->papFldDes[i]->name), 32) << i << "\n";
        os << "\n";

        os << "#ifdef GEN_SIZE_OFFSET\n"
           << "#include <stddef.h>\n"
           << "#include \"dbBase.h\"\n"
           << "#include \"epicsExport.h\"\n"
           << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
           << "static int " << sname << "SizeOffset(dbRecordType *prt)\n{\n"
           << "    " << sname << " *prec = 0;\n";
        for (int i = 0; i < prt->no_fields; ++i) {
            const std::string f = str(prt->papFldDes[i]->name);
            const std::string m = lower(f);
            os << "    prt->papFldDes[" << sname << f << "]->size = sizeof(prec->" << m
               << ");\n"
               << "    prt->papFldDes[" << sname << f << "]->offset = offsetof(" << sname
               << ", " << m << ");\n";
        }
        os << "    prt->rec_size = sizeof(*prec);\n"
           << "    return 0;\n}\n"
           << "epicsExportRegistrar(" << sname << "SizeOffset);\n"
           << "#ifdef __cplusplus\n}\n#endif\n"
           << "#endif /* GEN_SIZE_OFFSET */\n\n";
    }
    os << "#endif /* " << guard << " */\n";
    return os.str();
}

std::string menuHeader(const DBBASE *pbase, const std::string &stem)
{
    const auto menus = items<dbMenu>(pbase->menuList);
    if (menus.empty())
        throw Error(stem + ": no menu defined");
    std::ostringstream os;
    const std::string guard = guardName(stem);
    os << "/* " << stem << ".h, generated by dbdToMenuH. Do not edit. */\n"
       << "#ifndef " << guard << "\n#define " << guard << "\n\n";
    for (const dbMenu *pm : menus)
        writeMenuEnum(os, pm);
    os << "#endif /* " << guard << " */\n";
    return os.str();
}

std::string expandedDbd(const DBBASE *pbase)
{
    std::ostringstream os;
    for (const dbMenu *pm : items<dbMenu>(pbase->menuList)) {
        os << "menu(" << str(pm->name) << ") {\n";
        for (int i = 0; i < pm->nChoice; ++i)
            os << "\tchoice(" << str(pm->papChoiceName[i]) << ","
               << dbdString(str(pm->papChoiceValue[i])) << ")\n";
        os << "}\n";
    }
    for (const dbRecordType *prt : items<dbRecordType>(pbase->recordTypeList)) {
        const std::string where = "record type " + str(prt->name);
        os << "recordtype(" << str(prt->name) << ") {\n";
        for (int i = 0; i < prt->no_fields; ++i) {
            const dbFldDes *pfld = prt->papFldDes[i];
            const char *type = dbfName(pfld->field_type);
            if (!type)
                throw Error(where + ": field " + str(pfld->name) + " has an unknown type");
            os << "\tfield(" << str(pfld->name) << "," << type << ") {\n";
            if (pfld->prompt && *pfld->prompt)
                os << "\t\tprompt(" << dbdString(pfld->prompt) << ")\n";
            std::string group = guiName(pfld->promptgroup);
            if (!group.empty())
                os << "\t\tpromptgroup(" << group << ")\n";
            if (pfld->special)
                os << "\t\tspecial(" << specialName(pfld->special) << ")\n";
            if (pfld->process_passive)
                os << "\t\tpp(TRUE)\n";
            if (pfld->prop)
                os << "\t\tprop(YES)\n";
            if (pfld->interest)
                os << "\t\tinterest(" << pfld->interest << ")\n";
            if (pfld->base == CT_HEX)
                os << "\t\tbase(HEX)\n";
            if (pfld->as_level == ASL0)
                os << "\t\tasl(ASL0)\n";
            if (pfld->field_type == DBF_STRING)
                os << "\t\tsize(" << pfld->size << ")\n";
            if (pfld->field_type == DBF_NOACCESS && pfld->extra)
                os << "\t\textra(" << dbdString(pfld->extra) << ")\n";
            if (pfld->field_type == DBF_MENU) {
                const dbMenu *pm = static_cast<const dbMenu *>(pfld->ftPvt);
                if (!pm)
                    throw Error(where + ": menu of field " + str(pfld->name) + " is not defined");
                os << "\t\tmenu(" << str(pm->name) << ")\n";
            }
            if (pfld->initial && *pfld->initial)
                os << "\t\tinitial(" << dbdString(pfld->initial) << ")\n";
            os << "\t}\n";
        }
        for (const dbText *pt : items<dbText>(prt->cdefList))
            os << "\t%" << str(pt->text) << "\n";
        os << "}\n";
    }
    for (const dbRecordType *prt : items<dbRecordType>(pbase->recordTypeList)) {
        for (const devSup *pds : items<devSup>(prt->devList)) {
            std::string lt = linkTypeName(pds->link_type);
            if (lt.empty())
                throw Error("device " + str(pds->name) + ": unknown link type " +
                            std::to_string(pds->link_type));
            os << "device(" << str(prt->name) << "," << lt << "," << str(pds->name) << ","
               << dbdString(str(pds->choice)) << ")\n";
        }
    }
    for (const drvSup *pd : items<drvSup>(pbase->drvList))
        os << "driver(" << str(pd->name) << ")\n";
    for (const dbText *pt : items<dbText>(pbase->registrarList))
        os << "registrar(" << str(pt->text) << ")\n";
    for (const dbText *pt : items<dbText>(pbase->functionList))
        os << "function(" << str(pt->text) << ")\n";
    for (const dbVariableDef *pv : items<dbVariableDef>(pbase->variableList))
        os << "variable(" << str(pv->name) << "," << (pv->type ? pv->type : "int") << ")\n";
    for (const brkTable *pb : items<brkTable>(pbase->bptList)) {
        os << "breaktable(" << str(pb->name) << ") {\n";
        for (long i = 0; i < pb->number; ++i) {
            char line[80];
            std::snprintf(line, sizeof line, "\t%.17g %.17g\n", pb->paBrkInt[i].raw,
                          pb->paBrkInt[i].eng);
            os << line;
        }
        os << "}\n";
    }
    return os.str();
}

std::string registrarUnit(const DBBASE *pbase, const std::string &name, const std::string &top)
{
    requireIdentifier(name, "registrar name");
    const auto types = items<dbRecordType>(pbase->recordTypeList);
    std::vector<std::pair<std::string, std::string>> devices; // record type, dset
    for (const dbRecordType *prt : types) {
        requireIdentifier(str(prt->name), "record type");
        for (const devSup *pds : items<devSup>(prt->devList)) {
            requireIdentifier(str(pds->name), "device support of " + str(prt->name));
            devices.emplace_back(str(prt->name), str(pds->name));
        }
    }
    const auto drivers = items<drvSup>(pbase->drvList);
    const auto registrars = items<dbText>(pbase->registrarList);
    const auto functions = items<dbText>(pbase->functionList);
    const auto variables = items<dbVariableDef>(pbase->variableList);
    for (const drvSup *p : drivers)
        requireIdentifier(str(p->name), "driver");
    for (const dbText *p : registrars)
        requireIdentifier(str(p->text), "registrar");
    for (const dbText *p : functions)
        requireIdentifier(str(p->text), "function");
    for (const dbVariableDef *p : variables) {
        requireIdentifier(str(p->name), "variable");
        std::string t = p->type ? p->type : "int";
        if (t != "int" && t != "double")
            throw Error("variable " + str(p->name) + ": type \"" + t +
                        "\" is neither int nor double");
    }

    std::ostringstream os;
    os << "/* " << name << "_registerRecordDeviceDriver.cpp, generated by "
          "registerRecordDeviceDriver. Do not edit. */\n\n"
       << "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n\n"
       << "#include \"epicsExport.h\"\n"
       << "#include \"iocsh.h\"\n"
       << "#include \"registryCommon.h\"\n\n"
       << "extern \"C\" {\n\n";

    if (!types.empty()) {
        for (const dbRecordType *prt : types)
            os << "extern struct rset *pvar_rset_" << prt->name << "RSET;\n";
        for (const dbRecordType *prt : types)
            os << "extern REGISTRAR pvar_func_" << prt->name << "RecordSizeOffset;\n";
        os << "\nstatic const char * const recordTypeNames[" << types.size() << "] = {\n";
        for (size_t i = 0; i < types.size(); ++i)
            os << "    " << cString(types[i]->name) << (i + 1 < types.size() ? ",\n" : "\n");
        os << "};\n\nstatic const recordTypeLocation rtl[" << types.size() << "] = {\n";
        for (size_t i = 0; i < types.size(); ++i)
            os << "    {pvar_rset_" << types[i]->name << "RSET, (computeSizeOffset)pvar_func_"
               << types[i]->name << "RecordSizeOffset}" << (i + 1 < types.size() ? ",\n" : "\n");
        os << "};\n\n";
    }

    if (!devices.empty()) {
        for (const auto &d : devices)
            os << "extern struct dset *pvar_dset_" << d.second << ";\n";
        os << "\nstatic const char * const deviceSupportNames[" << devices.size() << "] = {\n";
        for (size_t i = 0; i < devices.size(); ++i)
            os << "    " << cString(devices[i].second) << (i + 1 < devices.size() ? ",\n" : "\n");
        os << "};\n\nstatic const dset * const devsl[" << devices.size() << "] = {\n";
        for (size_t i = 0; i < devices.size(); ++i)
            os << "    pvar_dset_" << devices[i].second << (i + 1 < devices.size() ? ",\n" : "\n");
        os << "};\n\n";
    }

    if (!drivers.empty()) {
        for (const drvSup *p : drivers)
            os << "extern struct drvet *pvar_drvet_" << p->name << ";\n";
        os << "\nstatic const char *driverSupportNames[" << drivers.size() << "] = {\n";
        for (size_t i = 0; i < drivers.size(); ++i)
            os << "    " << cString(drivers[i]->name) << (i + 1 < drivers.size() ? ",\n" : "\n");
        os << "};\n\nstatic struct drvet *drvsl[" << drivers.size() << "] = {\n";
        for (size_t i = 0; i < drivers.size(); ++i)
            os << "    pvar_drvet_" << drivers[i]->name << (i + 1 < drivers.size() ? ",\n" : "\n");
        os << "};\n\n";
    }

    for (const dbText *p : registrars)
        os << "extern REGISTRAR pvar_func_" << p->text << ";\n";
    for (const dbText *p : functions)
        os << "extern REGISTRAR pvar_func_register_func_" << p->text << ";\n";
    if (!registrars.empty() || !functions.empty())
        os << "\n";

    if (!variables.empty()) {
        for (const dbVariableDef *p : variables) {
            std::string t = p->type ? p->type : "int";
            os << "extern " << t << " *pvar_" << t << "_" << p->name << ";\n";
        }
        os << "\nstatic struct iocshVarDef vardefs[] = {\n";
        for (const dbVariableDef *p : variables) {
            std::string t = p->type ? p->type : "int";
            os << "    {" << cString(p->name) << ", "
               << (t == "int" ? "iocshArgInt" : "iocshArgDouble") << ", (void *)pvar_" << t
               << "_" << p->name << "},\n";
        }
        os << "    {NULL, iocshArgInt, NULL}\n};\n\n";
    }

    os << "int " << name << "_registerRecordDeviceDriver(DBBASE *pbase)\n{\n"
       << "    const char *bldTop = " << cString(top) << ";\n"
       << "    const char *envTop = getenv(\"TOP\");\n\n"
       << "    if (envTop && strcmp(envTop, bldTop)) {\n"
       << "        printf(\"Warning: IOC is booting with TOP = \\\"%s\\\"\\n\"\n"
       << "               \"          but was built with TOP = \\\"%s\\\"\\n\",\n"
       << "               envTop, bldTop);\n"
       << "    }\n\n"
       << "    if (!pbase) {\n"
       << "        printf(\"pdbbase is NULL; you must load a DBD file first.\\n\");\n"
       << "        return -1;\n"
       << "    }\n\n";
    if (!types.empty())
        os << "    registerRecordTypes(pbase, " << types.size() << ", recordTypeNames, rtl);\n";
    if (!devices.empty())
        os << "    registerDevices(pbase, " << devices.size() << ", deviceSupportNames, devsl);\n";
    if (!drivers.empty())
        os << "    registerDrivers(pbase, " << drivers.size() << ", driverSupportNames, drvsl);\n";
    for (const dbText *p : registrars)
        os << "    (*pvar_func_" << p->text << ")();\n";
    for (const dbText *p : functions)
        os << "    (*pvar_func_register_func_" << p->text << ")();\n";
    if (!variables.empty())
        os << "    iocshRegisterVariable(vardefs);\n";
    os << "    return 0;\n}\n\n";

    os << "static const iocshArg registerRecordDeviceDriverArg0 = {\"pdbbase\", iocshArgPdbbase};\n"
       << "static const iocshArg *registerRecordDeviceDriverArgs[1] = {\n"
       << "    &registerRecordDeviceDriverArg0};\n"
       << "static const iocshFuncDef registerRecordDeviceDriverFuncDef = {\n"
       << "    \"" << name << "_registerRecordDeviceDriver\", 1, registerRecordDeviceDriverArgs};\n"
       << "static void registerRecordDeviceDriverCallFunc(const iocshArgBuf *)\n{\n"
       << "    " << name << "_registerRecordDeviceDriver(*iocshPpdbbase);\n}\n\n"
       << "} /* extern \"C\" */\n\n"
       << "/* The shell knows the command as soon as the program is loaded. */\n"
       << "static int Registration()\n{\n"
       << "    iocshRegisterCommon();\n"
       << "    iocshRegister(&registerRecordDeviceDriverFuncDef,\n"
       << "                  registerRecordDeviceDriverCallFunc);\n"
       << "    return 0;\n}\n\n"
       << "static int done = Registration();\n";
    return os.str();
}

std::vector<std::string> includedFiles(const std::string &file,
                                       const std::vector<std::string> &dirs)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto find = [&](const std::string &name, const std::string &fromDir) -> std::string {
        fs::path p(name);
        if (p.is_absolute())
            return fs::exists(p) ? p.string() : std::string();
        for (const auto &d : dirs)
            if (fs::exists(fs::path(d) / p))
                return (fs::path(d) / p).string();
        if (fs::exists(fs::path(fromDir) / p))
            return (fs::path(fromDir) / p).string();
        return std::string();
    };
    std::vector<std::string> todo{file};
    while (!todo.empty()) {
        std::string f = todo.back();
        todo.pop_back();
        std::error_code ec;
        std::string canon = fs::weakly_canonical(f, ec).string();
        if (ec)
            canon = f;
        if (!seen.insert(canon).second)
            continue;
        out.push_back(canon);
        std::ifstream in(f);
        std::string line;
        while (std::getline(in, line)) {
            size_t p = line.find_first_not_of(" \t");
            if (p == std::string::npos || line.compare(p, 7, "include") != 0)
                continue;
            size_t q1 = line.find('"', p + 7);
            size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
            if (q2 == std::string::npos)
                continue;
            std::string found = find(line.substr(q1 + 1, q2 - q1 - 1),
                                     fs::path(f).parent_path().string());
            if (!found.empty())
                todo.push_back(found);
        }
    }
    return out;
}

void writeOutput(const std::string &path, const std::string &text)
{
    if (path.empty()) {
        std::cout << text;
        std::cout.flush();
        if (!std::cout)
            throw Error("cannot write to standard output");
        return;
    }
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            throw Error("cannot write " + tmp);
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::remove(tmp.c_str());
        throw Error("cannot rename " + tmp + " to " + path + ": " + ec.message());
    }
}

void writeDepfile(const std::string &path, const std::string &target,
                  const std::vector<std::string> &deps)
{
    auto escape = [](const std::string &s) {
        std::string o;
        for (char c : s) {
            if (c == ' ' || c == '#')
                o += '\\';
            if (c == '$')
                o += '$';
            o += c;
        }
        return o;
    };
    std::string text = escape(target) + ":";
    for (const auto &d : deps)
        text += " \\\n  " + escape(d);
    writeOutput(path, text + "\n");
}

} // namespace dbdGen
