-- Sync object store template: table SYNC_OBJ with its indexes. Executed into
-- an empty database at build time (page size 1024, UTF-8, write-ahead-log
-- journal mode).
PRAGMA page_size=1024;
PRAGMA encoding='UTF-8';
PRAGMA journal_mode=WAL;
CREATE TABLE [SYNC_OBJ]([obj_idx] INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, [obj_type] INT NOT NULL DEFAULT 0, [obj_content] NTEXT, [timestamp] INT NOT NULL DEFAULT 0, [localtime] DATETIME NOT NULL, [hash_int] INTEGER NOT NULL UNIQUE);
CREATE UNIQUE INDEX [IDX1_SYNC_OBJ] ON [SYNC_OBJ]([hash_int]);
CREATE INDEX [IDX2_SYNC_OBJ] ON [SYNC_OBJ]([timestamp] ASC);
